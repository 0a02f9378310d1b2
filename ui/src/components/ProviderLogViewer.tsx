import { useQueryClient } from '@tanstack/react-query';
import { ChevronLeft, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { errorText } from '../lib/errors';
import { providerLogsKey, useProviderLogs } from '../lib/providerLogs';
import type { LogEntry, LogName } from '../shell';
import { formatLogDetails, formatLogLevel, formatLogTime, logLevelClass } from './logFormat';

export const LINE_COUNTS = [50, 100, 200, 500] as const;
export const DEFAULT_LINE_COUNT = 100;

export function LineCountSelect({ value, onChange }: { value: number; onChange: (count: number) => void }) {
  return (
    <select
      aria-label="Number of lines"
      className="select select-sm w-32"
      value={value}
      onChange={(event) => onChange(Number(event.target.value))}
    >
      {LINE_COUNTS.map((count) => (
        <option key={count} value={count}>
          {count} lines
        </option>
      ))}
    </select>
  );
}

export function RefreshButton({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" className="btn btn-primary btn-sm" onClick={onClick}>
      <RefreshCw className="h-4 w-4" aria-hidden />
      Refresh
    </button>
  );
}

function LogRow({ entry }: { entry: LogEntry }) {
  const details = formatLogDetails(entry.details);
  return (
    <div className="flex gap-3 px-3 py-0.5 hover:bg-white/10">
      <span className="w-36 shrink-0 text-gray-400">{formatLogTime(entry.timestamp)}</span>
      <span className={`w-14 shrink-0 whitespace-pre ${logLevelClass(entry.level)}`}>{formatLogLevel(entry.level)}</span>
      <span className="w-24 shrink-0 truncate text-purple-300" title={entry.provider}>
        {entry.provider}
      </span>
      <span className="min-w-0 flex-1 break-words text-gray-100">
        {entry.message}
        {details !== null && <span className="ml-3 text-gray-500">{details}</span>}
      </span>
    </div>
  );
}

/**
 * The rows of one read, newest first, with their footer. A failed read replaces the pane by its
 * alert; `keepFooterOnError` keeps the count of rows still held from an earlier read.
 */
export function LogPane({
  entries,
  loading,
  error,
  keepFooterOnError = false,
}: {
  entries: LogEntry[] | undefined;
  loading: boolean;
  error: unknown;
  keepFooterOnError?: boolean;
}) {
  const rows = entries ?? [];
  const failed = error !== null && error !== undefined;
  return (
    <>
      {failed ? (
        <div role="alert" className="alert alert-error m-3">
          Failed to load logs: {errorText(error)}
        </div>
      ) : (
        <div className="min-h-0 flex-1 overflow-auto bg-black py-2 font-mono text-xs">
          {rows.length === 0 ? (
            <p className="px-3 py-4 text-center text-gray-400">{loading ? 'Loading logs...' : 'No logs available'}</p>
          ) : (
            rows.map((entry, index) => <LogRow key={index} entry={entry} />)
          )}
        </div>
      )}
      {rows.length > 0 && (!failed || keepFooterOnError) && (
        <div className="border-t border-base-300 bg-base-200 px-3 py-1.5 text-xs text-base-content/70">
          Showing {rows.length} most recent log entries
        </div>
      )}
    </>
  );
}

export function ProviderLogViewer({
  provider,
  showBackButton = false,
  onBack,
  providerName,
}: {
  provider: LogName;
  showBackButton?: boolean;
  onBack?: () => void;
  providerName?: string;
}) {
  const [maxLines, setMaxLines] = useState<number>(DEFAULT_LINE_COUNT);
  const client = useQueryClient();
  const logs = useProviderLogs(provider, maxLines);
  return (
    <div className="flex h-full min-h-0 flex-col overflow-hidden rounded-box border border-base-300 bg-base-100">
      <div className="flex flex-wrap items-center justify-between gap-2 border-b border-base-300 px-3 py-2">
        <div className="flex items-center gap-2">
          {showBackButton && onBack && (
            <button type="button" className="btn btn-ghost btn-sm" onClick={onBack}>
              <ChevronLeft className="h-4 w-4" aria-hidden />
              Back
            </button>
          )}
          {providerName && <h2 className="text-lg font-semibold">{providerName} Logs</h2>}
          {logs.isFetching && <span className="loading loading-spinner loading-xs" aria-label="Reading the log" />}
        </div>
        <div className="flex items-center gap-2">
          <LineCountSelect value={maxLines} onChange={setMaxLines} />
          <RefreshButton onClick={() => void client.invalidateQueries({ queryKey: providerLogsKey(provider, maxLines) })} />
        </div>
      </div>
      <LogPane entries={logs.data} loading={logs.isLoading} error={logs.error} />
    </div>
  );
}
