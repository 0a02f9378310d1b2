import { useQuery } from '@tanstack/react-query';
import { errorText } from '../../lib/errors';
import { executeSql, executeSqlRequest } from '../../shell';
import { applyChanges, entriesOf, sessionListStatement, type ListJob, type ListReply, type ListRequest } from './listQuery';
import type { SessionListEntry, SessionListFilters } from './types';

/** The page's list worker, the replies it owes, and which version of a list each array it gave is. */
interface ListWorker {
  worker: Worker;
  waiting: Map<number, (reply: ListReply | null) => void>;
  versions: WeakMap<SessionListEntry[], number>;
}

let listWorker: ListWorker | null = null;
let lastJob = 0;

function startListWorker(): ListWorker | null {
  let worker: Worker;
  try {
    worker = new Worker(new URL('./list.worker.ts', import.meta.url), { type: 'module', name: 'session-list' });
  } catch {
    return null;
  }
  const slot: ListWorker = { worker, waiting: new Map(), versions: new WeakMap() };
  worker.onmessage = (event: MessageEvent<ListReply & { id: number }>) => {
    const done = slot.waiting.get(event.data.id);
    slot.waiting.delete(event.data.id);
    done?.(event.data);
  };
  // A worker that failed gives its reads back to the page; the next read starts a new one.
  worker.onerror = (event) => {
    event.preventDefault();
    worker.terminate();
    if (listWorker === slot) listWorker = null;
    for (const done of slot.waiting.values()) done(null);
    slot.waiting.clear();
  };
  return slot;
}

/** The entries a reply stands for, given the list `base` the page held when it asked. */
function entriesFrom(reply: ListReply, base: SessionListEntry[] | undefined): SessionListEntry[] | null {
  if (reply.kind === 'entries') return reply.entries;
  if (reply.kind === 'changes' && base) return applyChanges(base, reply.order, reply.changed);
  return null;
}

/**
 * The list read by the page's list worker where commands are requests and workers can start;
 * null where not, or when the worker had no good reply: the page then reads it itself. `list`
 * names the list and `base` is the page's copy of it, so that the worker sends only what changed.
 */
export function readInWorker(
  request: ListRequest | null,
  list = '',
  base?: SessionListEntry[],
): Promise<SessionListEntry[] | null> {
  if (!request || typeof Worker === 'undefined') return Promise.resolve(null);
  const slot = listWorker ?? (listWorker = startListWorker());
  if (!slot) return Promise.resolve(null);
  lastJob += 1;
  const job: ListJob = { ...request, id: lastJob, list, base: (base && slot.versions.get(base)) ?? null };
  return new Promise((resolve) => {
    slot.waiting.set(job.id, (reply) => {
      const entries = reply && entriesFrom(reply, base);
      if (entries && reply && reply.kind !== 'unfetched' && reply.version !== undefined) slot.versions.set(entries, reply.version);
      resolve(entries);
    });
    slot.worker.postMessage(job);
  });
}

/** Invalidating this refetches every variant of the list. */
export const LOCAL_SESSIONS_KEY = 'local-sessions';

export function useLocalSessions(filters: SessionListFilters = {}) {
  const { provider, projectId, dateFilter } = filters;
  const query = useQuery({
    queryKey: [LOCAL_SESSIONS_KEY, provider ?? null, projectId ?? null, dateFilter ?? null],
    queryFn: async ({ queryKey, client }): Promise<SessionListEntry[]> => {
      const now = new Date();
      const { sql, params } = sessionListStatement({ provider, projectId, dateFilter }, now);
      const request = executeSqlRequest(sql, params);
      const base = client.getQueryData<SessionListEntry[]>(queryKey);
      const read =
        (await readInWorker(request && { request, now: now.getTime() }, JSON.stringify(queryKey), base)) ??
        entriesOf(await executeSql(sql, params), now);
      console.log(`[useLocalSessions] Loaded ${read.length} sessions from database`);
      return read;
    },
    // Unchanged entries keep their objects already (see readInWorker); comparing ten thousand
    // of them again on the page would be a long task of its own.
    structuralSharing: false,
  });
  return {
    sessions: query.data ?? [],
    loading: query.isLoading,
    error: query.error ? errorText(query.error) : null,
    refresh: () => query.refetch(),
  };
}
