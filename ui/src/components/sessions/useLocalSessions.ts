import { useQuery } from '@tanstack/react-query';
import { errorText } from '../../lib/errors';
import { executeSql } from '../../shell';
import { sessionListStatement, toSessionListEntry } from './listQuery';
import type { SessionListEntry, SessionListFilters } from './types';

/** Invalidating this refetches every variant of the list. */
export const LOCAL_SESSIONS_KEY = 'local-sessions';

export function useLocalSessions(filters: SessionListFilters = {}) {
  const { provider, projectId, dateFilter } = filters;
  const query = useQuery({
    queryKey: [LOCAL_SESSIONS_KEY, provider ?? null, projectId ?? null, dateFilter ?? null],
    queryFn: async (): Promise<SessionListEntry[]> => {
      const now = new Date();
      const { sql, params } = sessionListStatement({ provider, projectId, dateFilter }, now);
      const rows = await executeSql(sql, params);
      console.log(`[useLocalSessions] Loaded ${rows.length} sessions from database`);
      return rows.map((row) => toSessionListEntry(row, now));
    },
  });
  return {
    sessions: query.data ?? [],
    loading: query.isLoading,
    error: query.error ? errorText(query.error) : null,
    refresh: () => query.refetch(),
  };
}
