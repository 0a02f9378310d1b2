import { useVirtualizer } from '@tanstack/react-virtual';
import { CheckCircle2, Copy, RefreshCw, TriangleAlert, XCircle } from 'lucide-react';
import { useMemo, useRef } from 'react';
import { useToastStore } from '../../stores/toastStore';
import type { Validation, ValidationStatus } from './use-viewer';

const LINE_HEIGHT_PX = 18;
const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

/** The badge of a finished check. */
export function validationBadge(status: ValidationStatus, errors: number, warnings: number): { text: string; tone: string } | null {
  if (status === 'valid') return { text: 'Valid', tone: 'badge-success' };
  if (status === 'warnings') return { text: plural(warnings, 'Warning'), tone: 'badge-warning' };
  if (status === 'errors') return { text: plural(errors, 'Error'), tone: 'badge-error' };
  return null;
}

export function ValidationReport({ validation }: { validation: Validation }) {
  const { result, error, running, status, revalidate } = validation;
  if (running || status === 'loading')
    return (
      <div className="flex justify-center p-4">
        <span className="loading loading-spinner" aria-label="Validating" />
      </div>
    );
  if (error)
    return (
      <div role="alert" className="alert alert-error">
        <XCircle size={18} />
        <div>
          <div className="font-semibold">Validation Error</div>
          <div className="text-sm">{error}</div>
        </div>
      </div>
    );
  if (!result) return null;
  const warnings = result.sessionResult?.warnings ?? [];
  const badge = validationBadge(status, result.errors.length, warnings.length);
  return (
    <div className="space-y-2 rounded-lg border border-base-300 bg-base-100 p-3">
      <div className="flex items-center gap-3">
        <span className="font-semibold">Validation</span>
        {badge && <span className={`badge ${badge.tone}`}>{badge.text}</span>}
        <button type="button" className="btn btn-ghost btn-xs ml-auto" onClick={revalidate}>
          <RefreshCw size={12} /> Re-validate
        </button>
      </div>
      {result.errors.length > 0 && (
        <div>
          <h4 className="text-sm font-semibold text-error">Errors ({result.errors.length})</h4>
          <ul className="max-h-40 space-y-0.5 overflow-y-auto font-mono text-xs">
            {result.errors.map((entry, i) => (
              <li key={i}>
                Line {entry.line} • {entry.message}
              </li>
            ))}
          </ul>
        </div>
      )}
      {warnings.length > 0 && (
        <div>
          <h4 className="text-sm font-semibold text-warning">Warnings ({warnings.length})</h4>
          <ul className="max-h-40 space-y-0.5 overflow-y-auto font-mono text-xs">
            {warnings.map((issue, i) => (
              <li key={i}>
                Line {issue.line ?? 0} • [{issue.code}] • {issue.message}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

/** Only the lines near the view are in the page, so a transcript of thousands of lines stays quick. */
function RawLines({ text }: { text: string }) {
  const lines = useMemo(() => text.split('\n'), [text]);
  const box = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: () => box.current,
    estimateSize: () => LINE_HEIGHT_PX,
    overscan: 20,
  });
  const rows = virtualizer.getVirtualItems();
  const before = rows[0]?.start ?? 0;
  const after = virtualizer.getTotalSize() - (rows.at(-1)?.end ?? 0);
  return (
    <div ref={box} className="max-h-[800px] overflow-auto rounded-lg bg-base-200 font-mono text-xs" data-testid="raw-jsonl">
      {/* Rows stay in the flow so the widest drawn line sets the sideways scroll. */}
      <div className="w-max min-w-full p-3" style={{ paddingTop: before, paddingBottom: after }}>
        {rows.map((row) => (
          <div key={row.key} className="whitespace-pre" style={{ height: LINE_HEIGHT_PX, lineHeight: `${LINE_HEIGHT_PX}px` }}>
            {lines[row.index]}
          </div>
        ))}
      </div>
    </div>
  );
}

export interface RawJsonlTabProps {
  content: string | null;
  loading: boolean;
  error: string | null;
  validation: Validation;
}

export function RawJsonlTab({ content, loading, error, validation }: RawJsonlTabProps) {
  const copyAll = () => {
    if (content === null) return;
    const toast = useToastStore.getState();
    navigator.clipboard.writeText(content).then(
      () => toast.success('Copied to clipboard!'),
      () => toast.error('Failed to copy to clipboard'),
    );
  };
  let body;
  if (loading) body = <span className="loading loading-spinner loading-lg" />;
  else if (error) body = <div role="alert" className="alert alert-error">Failed to load session content: {error}</div>;
  else if (!content) body = <p className="text-base-content/70">No file content available</p>;
  else
    body = (
      <>
        <ValidationReport validation={validation} />
        <RawLines text={content} />
      </>
    );
  return (
    <div className="space-y-3">
      <div className="flex items-center gap-2">
        <h3 className="font-semibold">Raw JSONL File Content</h3>
        {content && !loading && (
          <button type="button" className="btn btn-ghost btn-sm ml-auto" onClick={copyAll}>
            <Copy size={14} /> Copy All
          </button>
        )}
      </div>
      {body}
      <div className="rounded-lg bg-base-100 p-3 text-sm text-base-content/80">
        <p className="font-semibold">💡 About Raw JSONL Format:</p>
        <ul className="ml-5 list-disc">
          <li>Each line is a separate JSON object representing a session event</li>
          <li>Messages are in canonical format after conversion from provider-specific formats</li>
          <li>Use this view to debug parsing issues or inspect raw session data</li>
          <li>Tip: Copy to clipboard and format with a JSON formatter for better readability</li>
        </ul>
      </div>
    </div>
  );
}

/** The raw tab's icon and title follow the check. */
export function rawTabLook(status: ValidationStatus): { title: string; tone: string; icon: typeof CheckCircle2 | null } {
  if (status === 'valid') return { title: 'Raw JSONL (Valid)', tone: 'text-success', icon: CheckCircle2 };
  if (status === 'errors') return { title: 'Raw JSONL (Validation Errors)', tone: 'text-error', icon: XCircle };
  if (status === 'warnings') return { title: 'Raw JSONL (Validation Warnings)', tone: 'text-warning', icon: TriangleAlert };
  return { title: 'Raw JSONL', tone: '', icon: null };
}
