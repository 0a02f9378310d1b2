import { useQuery } from '@tanstack/react-query';
import { errorText } from '../../lib/errors';
import { executeSql, executeSqlRequest } from '../../shell';
import { sessionListStatement, toSessionListEntry, type ListReply, type ListRequest } from './listQuery';
import type { SessionListEntry, SessionListFilters } from './types';

/**
 * The list read by a worker of its own where commands are requests and workers can start; null
 * where not, or when the worker had no good reply: the page then reads it itself.
 */
export function readInWorker(request: ListRequest | null): Promise<SessionListEntry[] | null> {
  if (!request || typeof Worker === 'undefined') return Promise.resolve(null);
  let worker: Worker;
  try {
    worker = new Worker(new URL('./list.worker.ts', import.meta.url), { type: 'module', name: 'session-list' });
  } catch {
    return Promise.resolve(null);
  }
  return new Promise((resolve) => {
    worker.onmessage = (event: MessageEvent<ListReply>) => {
      worker.terminate();
      resolve(event.data.kind === 'entries' ? event.data.entries : null);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      resolve(null);
    };
    worker.postMessage(request);
  });
}

/** Invalidating this refetches every variant of the list. */
export const LOCAL_SESSIONS_KEY = 'local-sessions';

export function useLocalSessions(filters: SessionListFilters = {}) {
  const { provider, projectId, dateFilter } = filters;
  const query = useQuery({
    queryKey: [LOCAL_SESSIONS_KEY, provider ?? null, projectId ?? null, dateFilter ?? null],
    queryFn: async (): Promise<SessionListEntry[]> => {
      const now = new Date();
      const { sql, params } = sessionListStatement({ provider, projectId, dateFilter }, now);
      const request = executeSqlRequest(sql, params);
      const read =
        (await readInWorker(request && { request, now: now.getTime() })) ??
        (await executeSql(sql, params)).map((row) => toSessionListEntry(row, now));
      console.log(`[useLocalSessions] Loaded ${read.length} sessions from database`);
      return read;
    },
  });
  return {
    sessions: query.data ?? [],
    loading: query.isLoading,
    error: query.error ? errorText(query.error) : null,
    refresh: () => query.refetch(),
  };
}
