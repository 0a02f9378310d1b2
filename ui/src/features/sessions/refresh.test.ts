import { QueryClient, QueryObserver } from '@tanstack/react-query';
import { describe, expect, it } from 'vitest';
import { refreshAfterRead } from './refresh';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('refreshAfterRead', () => {
  it('changes during a read lead to exactly one more read, which is not cancelled', async () => {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const reads: { resolve: (v: number) => void; signal: AbortSignal }[] = [];
    const observer = new QueryObserver(client, {
      queryKey: ['session-content', 's1', 'claude-code', '/f'],
      queryFn: ({ signal }) => new Promise<number>((resolve) => reads.push({ resolve, signal })),
    });
    const stop = observer.subscribe(() => {});
    await settle();
    expect(reads).toHaveLength(1);

    const changes = [1, 2, 3].map(() => refreshAfterRead(client, ['session-content', 's1']));
    await settle();
    expect(reads).toHaveLength(1);
    reads[0]!.resolve(1);
    await settle();
    expect(reads).toHaveLength(2);
    expect(reads[0]!.signal.aborted).toBe(false);
    reads[1]!.resolve(2);
    await Promise.all(changes);
    expect(reads).toHaveLength(2);
    expect(observer.getCurrentResult().data).toBe(2);

    // A change while nothing is read reads at once.
    const idle = refreshAfterRead(client, ['session-content', 's1']);
    await settle();
    expect(reads).toHaveLength(3);
    reads[2]!.resolve(3);
    await idle;
    expect(observer.getCurrentResult().data).toBe(3);
    stop();
  });
});
