import { useState } from 'react';
import { stripAnsi } from '../../lib/markdown';
import { ImageViewer } from './ImageViewer';
import { MessageText } from './MessageText';
import { ToolCall, ToolResultView } from './ToolViews';
import type { ContentBlock } from './types';

// Only pictures the page can show without fetching anything or running anything.
const SAFE_IMAGE = /^data:image\/(png|jpeg|gif|webp);base64,[a-z0-9+/=\s]*$/i;

function CodeBlock({ text, language }: { text: string; language?: string }) {
  const clean = stripAnsi(text);
  if (language === 'bash' || language === 'sh') return <code className="text-primary text-sm break-words">{clean}</code>;
  const muted = language === 'text' || language === 'output';
  return (
    <pre
      className={`bg-base-200 max-h-64 overflow-auto rounded p-2 text-xs ${muted ? 'text-base-content/70 whitespace-pre-wrap break-words' : ''}`}
    >
      {clean}
    </pre>
  );
}

function ImageBlock({ address, format }: { address: string; format?: string }) {
  const [full, setFull] = useState(false);
  const label = (format ?? 'png').toUpperCase();
  if (!SAFE_IMAGE.test(address))
    return <div className="text-base-content/60 text-xs">Image ({label}) not shown: only embedded pictures are drawn</div>;
  return (
    <div className="space-y-1">
      <div className="text-xs font-semibold">Image</div>
      <button type="button" className="block" onClick={() => setFull(true)}>
        <img src={address} alt="Attached image" className="max-h-64 rounded" />
      </button>
      <div className="text-base-content/60 text-xs">Click to view full size • {label}</div>
      {full && <ImageViewer address={address} onClose={() => setFull(false)} />}
    </div>
  );
}

function JsonBlock({ value, collapsed }: { value: unknown; collapsed?: boolean }) {
  const [open, setOpen] = useState(!collapsed);
  return (
    <div>
      <button type="button" className="btn btn-ghost btn-xs" onClick={() => setOpen(!open)}>
        {open ? '▲ Collapse JSON' : '▼ Expand JSON'}
      </button>
      {open && (
        <pre className="bg-base-200 max-h-64 overflow-auto rounded p-2 text-xs whitespace-pre-wrap break-words">
          {JSON.stringify(value, null, 2)}
        </pre>
      )}
    </div>
  );
}

function Block({ block }: { block: ContentBlock }) {
  switch (block.type) {
    case 'text':
      return <MessageText text={typeof block.content === 'string' ? block.content : String(block.content)} />;
    case 'code':
      return <CodeBlock text={String(block.content)} language={block.metadata?.language} />;
    case 'image':
      return <ImageBlock address={String(block.content)} format={block.metadata?.format} />;
    case 'json':
      return <JsonBlock value={block.content} collapsed={block.metadata?.collapsed} />;
    case 'placeholder':
      // Where the tool wrote a picture or a file the transcript does not keep.
      return (
        <div className="badge badge-outline badge-info h-auto py-1 font-mono text-xs">{String(block.content)}</div>
      );
    case 'error':
      // Why the model gave no reply, in full: the whole point of the line.
      return (
        <p className="text-error bg-error/10 rounded p-2 text-sm break-words whitespace-pre-wrap">{String(block.content)}</p>
      );
    case 'tool_use':
      return <ToolCall content={block.content} />;
    case 'tool_result':
      return <ToolResultView content={block.content} isError={block.metadata?.isError === true} />;
    default:
      return <div className="text-base-content/60 text-xs">Unknown content type</div>;
  }
}

export function ContentBlocks({ blocks }: { blocks: ContentBlock[] }) {
  if (blocks.length === 0) return <div className="text-base-content/60 text-xs">No content</div>;
  return (
    <div className="space-y-2">
      {blocks.map((block, i) => (
        <Block key={i} block={block} />
      ))}
    </div>
  );
}
