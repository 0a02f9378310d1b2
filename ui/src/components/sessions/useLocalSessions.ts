// stand-in: replaced at merge
import { useQuery } from '@tanstack/react-query';
import { errorText } from '../../lib/errors';
import { executeSql } from '../../shell';
import type { SessionListEntry } from './types';

interface Row {
  id: string;
  session_id: string;
  provider: string;
  project_name: string;
  session_start_time: number | null;
  session_end_time: number | null;
  duration_ms: number | null;
  file_size: number;
}

const iso = (ms: number | null) => (ms === null ? null : new Date(ms).toISOString());

export function useLocalSessions(filters: { provider?: string; projectId?: string; dateFilter?: unknown } = {}) {
  const query = useQuery({
    queryKey: ['local-sessions', filters.provider, filters.projectId, filters.dateFilter],
    queryFn: async (): Promise<SessionListEntry[]> =>
      (
        await executeSql<Row>(
          'SELECT id, session_id, provider, project_name, session_start_time, session_end_time, duration_ms, file_size FROM agent_sessions ORDER BY session_end_time DESC NULLS LAST',
        )
      ).map((row) => ({
        id: row.id,
        sessionId: row.session_id,
        provider: row.provider,
        projectName: row.project_name,
        sessionStartTime: iso(row.session_start_time),
        sessionEndTime: iso(row.session_end_time),
        durationMs: row.duration_ms || null,
        fileSize: row.file_size ?? 0,
      })),
  });
  return {
    sessions: query.data ?? [],
    loading: query.isLoading,
    error: query.error ? errorText(query.error) : null,
    refresh: () => query.refetch(),
  };
}
