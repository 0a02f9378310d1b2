import { useEffect, useRef, useState } from 'react';
import { Overlay } from './Overlay';
import type { SingleItem } from './types';

const COPIED_MS = 2_000;

export function DebugDialog({ item, onClose }: { item: SingleItem; onClose: () => void }) {
  const text = JSON.stringify(item.originalMessage, null, 2);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      console.error('Failed to copy to clipboard:', error);
      alert('Failed to copy to clipboard. Please try again.');
    }
  };

  return (
    <Overlay
      label="Debug: Raw JSONL Message"
      onClose={onClose}
      boxClass="max-w-3xl font-sans"
      actions={
        <button type="button" className="btn btn-sm btn-primary" disabled={copied} onClick={() => void copy()}>
          {copied ? 'Copied!' : 'Copy'}
        </button>
      }
    >
      <h3 className="text-lg font-bold">Debug: Raw JSONL Message</h3>
      <div className="mt-2 text-sm">
        <div>
          <span className="font-semibold">Message ID:</span> <code>{item.id}</code>
        </div>
        <div>
          <span className="font-semibold">Display Type:</span> <code>{item.displayType}</code>
        </div>
      </div>
      <pre className="bg-base-200 mt-3 max-h-[50vh] overflow-auto rounded p-3 text-xs whitespace-pre-wrap break-words">
        {text}
      </pre>
      <div className="text-base-content/70 mt-3 text-xs">
        <div className="font-semibold">💡 Debugging Tips:</div>
        <ul className="ml-5 list-disc">
          <li>
            Check the <code>type</code> field to understand message classification
          </li>
          <li>
            Verify <code>content</code> structure matches expected format
          </li>
          <li>
            Look for <code>metadata</code> to debug provider-specific issues
          </li>
          <li>
            Compare <code>timestamp</code> values to identify ordering issues
          </li>
        </ul>
      </div>
    </Overlay>
  );
}
