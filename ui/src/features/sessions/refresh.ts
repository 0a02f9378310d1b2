// A live transcript changes faster than it can be read. Cancelling the running read on every
// change would starve it; ignoring changes during a read would leave it stale. So a change during
// a read asks for exactly one more read, after the running one.
import type { QueryClient, QueryKey } from '@tanstack/react-query';

const due = new WeakMap<QueryClient, Set<string>>();

function readsDone(client: QueryClient, queryKey: QueryKey): Promise<void> {
  return new Promise((resolve) => {
    const idle = () => client.isFetching({ queryKey }) === 0;
    if (idle()) return resolve();
    const stop = client.getQueryCache().subscribe(() => {
      if (!idle()) return;
      stop();
      resolve();
    });
  });
}

export async function refreshAfterRead(client: QueryClient, queryKey: QueryKey): Promise<void> {
  if (client.isFetching({ queryKey }) === 0) return client.invalidateQueries({ queryKey });
  const hash = JSON.stringify(queryKey);
  let waiting = due.get(client);
  if (!waiting) due.set(client, (waiting = new Set()));
  if (waiting.has(hash)) return;
  waiting.add(hash);
  try {
    await readsDone(client, queryKey);
  } finally {
    waiting.delete(hash);
  }
  await client.invalidateQueries({ queryKey }, { cancelRefetch: false });
}
