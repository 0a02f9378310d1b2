import { useState } from 'react';
import { PageTitle } from '../../components/PageTitle';
import { DEFAULT_LINE_COUNT, LineCountSelect, LogPane, RefreshButton } from '../../components/ProviderLogViewer';
import { useProviderLogs } from '../../lib/providerLogs';
import type { LogName } from '../../shell';

// The logs of Cursor, GitHub Copilot and Gemini CLI open from their provider pages only.
export const LOG_SOURCE_GROUPS: readonly { label: string; sources: readonly { value: LogName; label: string }[] }[] = [
  {
    label: 'System Logs',
    sources: [
      { value: 'app', label: 'Application' },
      { value: 'system', label: 'System' },
      { value: 'database', label: 'Database' },
      { value: 'upload-queue', label: 'Upload Queue' },
      { value: 'updater', label: 'Auto-Update' },
    ],
  },
  {
    label: 'Provider Logs',
    sources: [
      { value: 'claude-code', label: 'Claude Code' },
      { value: 'opencode', label: 'OpenCode' },
      { value: 'codex', label: 'Codex' },
    ],
  },
];

export function LogsPage() {
  const [source, setSource] = useState<LogName>('app');
  const [maxLines, setMaxLines] = useState<number>(DEFAULT_LINE_COUNT);
  const logs = useProviderLogs(source, maxLines);
  return (
    // Edge to edge in the content area, as tall as the window less the header.
    <div className="-m-6 flex h-[calc(100vh-60px)] flex-col bg-base-100">
      <div className="flex flex-wrap items-center justify-between gap-3 border-b border-base-300 px-6 py-4">
        <PageTitle title="Logs" line="View provider logs and system events" />
        <div className="flex items-center gap-2">
          <select
            aria-label="Log source"
            className="select select-sm w-44"
            value={source}
            onChange={(event) => setSource(event.target.value as LogName)}
          >
            {LOG_SOURCE_GROUPS.map((group) => (
              <optgroup key={group.label} label={group.label}>
                {group.sources.map((option) => (
                  <option key={option.value} value={option.value}>
                    {option.label}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
          <LineCountSelect value={maxLines} onChange={setMaxLines} />
          {/* A whole restart of the front end, as a reload of the page: the choices start over. */}
          <RefreshButton onClick={() => window.location.reload()} />
        </div>
      </div>
      <LogPane entries={logs.data} loading={logs.isLoading} error={logs.error} keepFooterOnError />
    </div>
  );
}
