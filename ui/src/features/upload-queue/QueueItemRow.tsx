import { Clipboard, RefreshCw, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { formatFileSize } from '../../lib/formats';
import type { UploadItem } from '../../shell';
import { queueItemBadge, shortFileName } from './rules';

const BADGE_CLASSES = { error: 'badge-error', warning: 'badge-warning', info: 'badge-info' } as const;

export interface QueueItemActions {
  copied: boolean;
  onCopy: () => void;
  onRetry: () => void;
  onRemove: () => void;
  retryBusy: boolean;
  removeBusy: boolean;
}

function RowButton({
  title,
  tone = '',
  disabled = false,
  onClick,
  children,
}: {
  title: string;
  tone?: string;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button type="button" className={`btn btn-ghost btn-xs ${tone}`} title={title} aria-label={title} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

export function QueueItemRow({ item, isPending, actions }: { item: UploadItem; isPending: boolean; actions: QueueItemActions }) {
  const badge = queueItemBadge(item, isPending);
  return (
    <li className="flex items-center gap-3 rounded-lg border border-base-300 p-3">
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <div className="flex flex-wrap items-center gap-2">
          {badge && <span className={`badge badge-sm ${BADGE_CLASSES[badge.tone]}`}>{badge.text}</span>}
          <span className="font-mono text-sm" title={item.file_name}>
            {shortFileName(item.file_name)}
          </span>
          <span className="badge badge-ghost badge-sm">{item.provider}</span>
          <span className="text-xs text-base-content/60">{formatFileSize(item.file_size)}</span>
        </div>
        {item.last_error && (
          <p className="truncate text-xs text-error" title={item.last_error}>
            {item.last_error}
          </p>
        )}
      </div>
      <span className="max-w-[200px] truncate text-sm text-base-content/70" title={item.project_name}>
        {item.project_name}
      </span>
      <div className="flex items-center gap-1">
        <RowButton title="Copy file path" onClick={actions.onCopy}>
          {actions.copied ? <span className="text-success">✓</span> : <Clipboard className="h-4 w-4" aria-hidden />}
        </RowButton>
        {item.last_error && (
          <RowButton title="Retry upload" tone="text-warning" disabled={actions.retryBusy} onClick={actions.onRetry}>
            <RefreshCw className="h-4 w-4" aria-hidden />
          </RowButton>
        )}
        <RowButton title="Remove from queue" tone="text-error" disabled={actions.removeBusy} onClick={actions.onRemove}>
          <X className="h-4 w-4" aria-hidden />
        </RowButton>
      </div>
    </li>
  );
}
