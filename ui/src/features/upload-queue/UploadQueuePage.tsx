import { ChevronLeft, FileText, RefreshCw, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Link } from 'react-router-dom';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { PageTitle } from '../../components/PageTitle';
import { ProviderLogViewer } from '../../components/ProviderLogViewer';
import { useAuth } from '../../lib/auth';
import type { UploadItem } from '../../shell';
import {
  useClearFailedUploads,
  useRemoveQueueItem,
  useRetryFailedUploads,
  useRetryUpload,
  useUploadQueueItems,
  useUploadQueueStatus,
} from './hooks';
import { QueueItemRow } from './QueueItemRow';

const COPIED_MARK_MS = 2_000;

function CountCard({ label, value, tone = '' }: { label: string; value: number; tone?: string }) {
  return (
    <div className="card bg-base-100 shadow-sm">
      <div className="card-body p-5">
        <p className="text-xs font-semibold uppercase tracking-wide text-base-content/60">{label}</p>
        <p className={`text-3xl font-bold ${tone}`} aria-label={`${label} uploads`}>
          {value}
        </p>
      </div>
    </div>
  );
}

/** Which row's path was just copied; the mark moves with the next copy and goes after 2 s. */
function useCopiedMark() {
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (item: UploadItem) => {
    try {
      await navigator.clipboard.writeText(item.file_path);
    } catch (error) {
      console.error('Failed to copy:', error);
      return;
    }
    clearTimeout(timer.current);
    setCopiedId(item.id);
    timer.current = setTimeout(() => setCopiedId(null), COPIED_MARK_MS);
  };
  return { copiedId, copy };
}

function QueueView({ onShowLogs }: { onShowLogs: () => void }) {
  const items = useUploadQueueItems();
  const status = useUploadQueueStatus();
  const retry = useRetryUpload();
  const remove = useRemoveQueueItem();
  const retryAll = useRetryFailedUploads();
  const clearAll = useClearFailedUploads();
  const [confirmClear, setConfirmClear] = useState(false);
  const { copiedId, copy } = useCopiedMark();

  const failed = items.data?.failed ?? [];
  const pending = items.data?.pending ?? [];
  // The bulk buttons follow the rows, not the counts: the two are read apart.
  const noFailedRows = failed.length === 0;
  const rows: [UploadItem, boolean][] = [...failed.map((item) => [item, false] as [UploadItem, boolean]), ...pending.map((item) => [item, true] as [UploadItem, boolean])];

  return (
    <div className="flex flex-col gap-6">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <PageTitle title="Upload Queue" line="Manage pending and failed session uploads" />
        <div className="flex flex-wrap gap-2">
          <button type="button" className="btn btn-outline btn-sm" onClick={onShowLogs}>
            <FileText className="h-4 w-4" aria-hidden />
            Logs
          </button>
          <button
            type="button"
            className="btn btn-warning btn-sm"
            disabled={retryAll.isPending || noFailedRows}
            onClick={() => retryAll.mutate(undefined)}
          >
            <RefreshCw className="h-4 w-4" aria-hidden />
            Retry All Failed
          </button>
          <button
            type="button"
            className="btn btn-error btn-sm"
            disabled={clearAll.isPending || noFailedRows}
            onClick={() => setConfirmClear(true)}
          >
            <X className="h-4 w-4" aria-hidden />
            Clear All Failed
          </button>
        </div>
      </div>

      <div className="grid grid-cols-3 gap-4">
        <CountCard label="Pending" value={status.data?.pending ?? 0} />
        <CountCard label="Processing" value={status.data?.processing ?? 0} />
        <CountCard label="Failed" value={status.data?.failed ?? 0} tone="text-error" />
      </div>

      <section className="card bg-base-100 shadow-sm">
        <div className="card-body gap-4">
          <h2 className="card-title">
            Queue Items
            {items.isLoading && <span className="loading loading-spinner loading-sm" aria-label="Loading queue items" />}
          </h2>
          {rows.length === 0 ? (
            <div className="flex flex-col items-center gap-1 py-8 text-center">
              <span className="text-4xl" aria-hidden>
                📤
              </span>
              <p className="font-medium">No items in queue</p>
              <p className="text-sm text-base-content/60">All uploads are complete</p>
            </div>
          ) : (
            <>
              <ul className="flex flex-col gap-2">
                {rows.map(([item, isPending]) => (
                  <QueueItemRow
                    key={`${isPending ? 'p' : 'f'}-${item.id}`}
                    item={item}
                    isPending={isPending}
                    actions={{
                      copied: copiedId === item.id,
                      onCopy: () => void copy(item),
                      onRetry: () => retry.mutate(item.id),
                      onRemove: () => remove.mutate(item.id),
                      retryBusy: retry.isPending,
                      removeBusy: remove.isPending,
                    }}
                  />
                ))}
              </ul>
              <p className="text-sm text-base-content/60">
                Showing {rows.length} items ({failed.length} failed, {pending.length} pending)
              </p>
            </>
          )}
        </div>
      </section>

      {/* Asks first, unlike a retry: the back end deletes the failed sessions' rows from the local
          database (with their ratings and metrics), and nothing brings them back. */}
      <ConfirmDialog
        isOpen={confirmClear}
        title="Clear All Failed Uploads?"
        message={`This removes the ${failed.length} failed sessions from the local database.\nThey will not be uploaded.`}
        confirmText="Clear All Failed"
        variant="error"
        onConfirm={() => {
          setConfirmClear(false);
          clearAll.mutate(undefined);
        }}
        onCancel={() => setConfirmClear(false)}
      />
    </div>
  );
}

function LogView({ onBack }: { onBack: () => void }) {
  return (
    <div className="flex h-[calc(100vh-7.5rem)] flex-col gap-4">
      <div className="flex items-center gap-3">
        <button type="button" className="btn btn-ghost btn-sm" onClick={onBack}>
          <ChevronLeft className="h-4 w-4" aria-hidden />
          Back
        </button>
        <PageTitle title="Upload Queue Logs" line="View upload events and system activity" />
      </div>
      <div className="min-h-0 flex-1">
        <ProviderLogViewer provider="upload-queue" />
      </div>
    </div>
  );
}

function SignedOutNotice() {
  return (
    <div className="flex flex-col gap-6">
      <PageTitle title="Upload Queue" line="Manage pending and failed session uploads" />
      <div className="card bg-base-100 shadow-sm">
        <div className="card-body">
          <p>
            Uploading to the Tessaroke server is only possible if you are logged in.{' '}
            <Link to="/settings" className="link link-primary">
              Go to settings to log in
            </Link>
            .
          </p>
        </div>
      </div>
    </div>
  );
}

export function UploadQueuePage() {
  const { user } = useAuth();
  const [showLogs, setShowLogs] = useState(false);
  // Polled whatever is shown, so the counts are current the moment the queue view opens.
  useUploadQueueItems();
  useUploadQueueStatus();
  if (!user) return <SignedOutNotice />;
  if (showLogs) return <LogView onBack={() => setShowLogs(false)} />;
  return <QueueView onShowLogs={() => setShowLogs(true)} />;
}
