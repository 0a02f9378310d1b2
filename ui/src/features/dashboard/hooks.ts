import { useQuery } from '@tanstack/react-query';
import { SESSION_TOTALS_SQL } from '../../lib/sql';
import { executeSql, type ProviderId } from '../../shell';
import { providerById } from '../providers/catalog';
import { useProviderConfig, useProviderFolders, useWatcherStatus } from '../providers/hooks';
import { dashboardKeys } from './keys';
import { deriveProviderStatus, type ProviderStatus } from './status';

const PROVIDER_IDS: readonly ProviderId[] = ['claude-code', 'github-copilot', 'opencode', 'codex', 'gemini-code', 'cursor'];

/** Every use keeps all six watcher polls alive, so a screen showing one status polls them all. */
function useAllWatcherStatuses() {
  const statuses = PROVIDER_IDS.map((id) => [id, useWatcherStatus(id)] as const);
  return Object.fromEntries(statuses) as Record<ProviderId, ReturnType<typeof useWatcherStatus>>;
}

export interface ProviderStatusResult {
  status: ProviderStatus;
  isLoading: boolean;
  error: unknown;
  refetch: () => Promise<void>;
}

export function useProviderStatus(providerId: string): ProviderStatusResult {
  const watchers = useAllWatcherStatuses();
  const known = (PROVIDER_IDS as readonly string[]).includes(providerId);
  const watcher = known ? watchers[providerId as ProviderId] : null;
  const config = useProviderConfig(providerId as ProviderId);
  const entry = providerById(providerId);
  // A provider whose sessions cannot be read is not installed, whatever home it names.
  const folders = useProviderFolders(entry, config.data?.homeDirectory || entry?.defaultHomeDirectory || '');

  const watcherError = watcher ? watcher.error : `Unknown provider: ${providerId}`;
  return {
    status: deriveProviderStatus(config.data, folders.sessions),
    isLoading: (watcher?.isLoading ?? false) || config.isLoading,
    error: watcherError ?? config.error,
    refetch: async () => {
      await config.refetch();
      await watcher?.refetch();
    },
  };
}

interface TotalsRow {
  session_count: number;
  total_duration_ms: number | null;
}

/** Counted by the database: the dashboard never reads every row to add them up. */
export function useSessionTotals() {
  const query = useQuery({
    queryKey: dashboardKeys.totals,
    queryFn: async () => {
      const [row] = await executeSql<TotalsRow>(SESSION_TOTALS_SQL);
      return { sessionCount: Number(row?.session_count ?? 0), totalDurationMs: Number(row?.total_duration_ms ?? 0) };
    },
  });
  return query.data ?? { sessionCount: 0, totalDurationMs: 0 };
}
