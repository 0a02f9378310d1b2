import { CheckCircle2 } from 'lucide-react';

interface Props {
  phase: string;
  current: number;
  total: number;
  message: string;
  /** A warning shown beside "Scan Complete". */
  note?: string;
  onCancel?: () => void;
}

export function scanPercent(current: number, total: number): number {
  return total > 0 ? Math.round((current / total) * 100) : 0;
}

function title(phase: string): string {
  if (phase === 'complete') return 'Scan Complete';
  return phase === 'scanning' ? 'Scanning Directory...' : 'Processing Sessions...';
}

export function RescanProgressPanel({ phase, current, total, message, note, onCancel }: Props) {
  const complete = phase === 'complete';
  // Before the scanner has answered there is nothing to count yet.
  const counted = phase !== 'scanning' && total > 0;
  const percent = scanPercent(current, total);
  return (
    <div className="rounded-box border border-base-300 bg-base-200 p-4" role="status">
      <div className="flex items-center justify-between gap-2">
        <div className="flex items-center gap-2 font-medium">
          {complete ? (
            <CheckCircle2 className="h-5 w-5 text-success" aria-hidden />
          ) : (
            <span className="loading loading-spinner loading-sm text-primary" aria-hidden />
          )}
          <span>{title(phase)}</span>
          {complete && note && <span className="text-sm font-normal text-warning">{note}</span>}
        </div>
        {onCancel && !complete && (
          <button type="button" className="btn btn-ghost btn-xs" onClick={onCancel}>
            Cancel
          </button>
        )}
      </div>
      {counted && (
        <div className="mt-3">
          <div className="mb-1 flex justify-between text-sm">
            <span>
              {current} / {total} sessions
            </span>
            <span>{percent}%</span>
          </div>
          <progress
            className={`progress w-full ${complete ? 'progress-success' : 'progress-primary'}`}
            value={current}
            max={total}
            aria-label="Scan progress"
          />
        </div>
      )}
      <p className="mt-2 text-sm text-base-content/70">{message}</p>
    </div>
  );
}
