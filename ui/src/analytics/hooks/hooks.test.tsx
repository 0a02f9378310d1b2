import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { authKeys } from '../../lib/auth';
import { executeSql, getSessionContent, onSessionUpdated } from '../../shell/commands';
import { fetch } from '../../shell/fetch';
import { useConfigStore } from '../../stores/configStore';
import { DUE_SESSIONS_SQL } from '../ai/analysis';
import { BATCH_WAIT_MS } from '../store/metrics-writer';
import { PENDING_SESSIONS_SQL } from '../store/pipeline';
import { jsonl, line } from '../testing';
import { useAnalyticsPipelines } from '.';
import { LIST_REFRESH_MS, LIST_REFRESH_SHARE, useInvalidateSession } from './backend';

vi.mock('../../shell/commands', () => ({
  executeSql: vi.fn(async () => []),
  getSessionContent: vi.fn(),
  getSessionContentRequest: vi.fn(() => null),
  getSessionGitDiff: vi.fn(),
  onSessionUpdated: vi.fn(async () => async () => undefined),
  onSessionDetected: vi.fn(async () => async () => undefined),
}));
vi.mock('../../shell/fetch', () => ({ fetch: vi.fn() }));

const passes = () => vi.mocked(executeSql).mock.calls.filter(([sql]) => sql === DUE_SESSIONS_SQL).length;
const withKey = (key: string | null) => useConfigStore.setState({ getAiApiKey: async (vendor) => (vendor === 'openai' ? (key ?? undefined) : undefined) });

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(executeSql).mockClear();
  vi.mocked(executeSql).mockImplementation(async () => []);
  useConfigStore.setState({ aiApiKeys: {} });
});

/** The frame's query cache, holding the account the configuration read gave. */
function withAccount(config: Record<string, unknown> | null) {
  const client = new QueryClient();
  client.setQueryData(authKeys.config, config);
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  return { client, wrapper };
}
const ada = { apiKey: 'k', username: 'ada', name: 'Ada Lovelace', tenantId: 'team-1', serverUrl: null, avatarUrl: null, tenantName: null };
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('background workers', () => {
  it('without a key the scheduler runs no pass', async () => {
    withKey(null);
    renderHook(() => useAnalyticsPipelines());
    await vi.advanceTimersByTimeAsync(180_000);
    expect(passes()).toBe(0);
  });

  it('with a key it runs a pass at once, then every minute, and stops on unmount', async () => {
    withKey('sk-test');
    const { unmount } = renderHook(() => useAnalyticsPipelines());
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toBe(1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(passes()).toBe(3);
    unmount();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(passes()).toBe(3);
  });

  it('a settings change restarts the scheduler with a pass', async () => {
    withKey('sk-test');
    renderHook(() => useAnalyticsPipelines());
    await vi.advanceTimersByTimeAsync(30_000);
    useConfigStore.getState().updateSystemConfig({ aiProcessingDelayMinutes: 20 });
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toBe(2);
    const [, params] = vi.mocked(executeSql).mock.calls.filter(([sql]) => sql === DUE_SESSIONS_SQL).at(-1)!;
    expect(params![1]).toBe(20 * 60_000);
  });

  it('a first key saved while the app runs starts the scheduler at once', async () => {
    withKey(null);
    renderHook(() => useAnalyticsPipelines());
    await vi.advanceTimersByTimeAsync(120_000);
    expect(passes()).toBe(0);
    withKey('sk-test');
    act(() => useConfigStore.setState({ aiApiKeys: { openai: 'sk-test' } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toBe(1);
  });

  it('signing in restarts the scheduler, and the tasks address the signed-in user', async () => {
    withKey('sk-test');
    const { client, wrapper } = withAccount(null);
    renderHook(() => useAnalyticsPipelines(), { wrapper });
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toBe(1);
    // One session due for analysis; every prompt the vendor receives is kept.
    vi.mocked(executeSql).mockImplementation(async (sql) =>
      sql === DUE_SESSIONS_SQL ? [{ session_id: 's1', provider: 'claude-code', file_path: '/s1', session_end_time: 1 }] : [],
    );
    vi.mocked(getSessionContent).mockResolvedValue(jsonl([line('user', 'fix the build', { at: 1 }), line('assistant', 'done', { at: 2 })]));
    const prompts: string[] = [];
    vi.mocked(fetch).mockImplementation(async (_url, init) => {
      prompts.push(String(init?.body ?? ''));
      return new Response(JSON.stringify({ choices: [{ message: { content: '{}' } }] }));
    });
    act(() => client.setQueryData(authKeys.config, ada));
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toBe(2);
    expect(prompts.length).toBeGreaterThan(0);
    expect(prompts.join('\n')).toContain('Assess how well Ada set the AI');
    expect(prompts.join('\n')).toContain('refer to the person as Ada');
    // The same account read again is no change: no extra pass.
    act(() => client.setQueryData(authKeys.config, { ...ada }));
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toBe(2);
  });

  it('the pipeline queues the sessions left pending before the page listened', async () => {
    renderHook(() => useAnalyticsPipelines());
    await vi.advanceTimersByTimeAsync(0);
    const listened = vi.mocked(onSessionUpdated).mock.invocationCallOrder.at(-1)!;
    const read = vi.mocked(executeSql).mock.calls.findIndex(([sql]) => sql === PENDING_SESSIONS_SQL);
    expect(read).toBeGreaterThanOrEqual(0);
    expect(vi.mocked(executeSql).mock.invocationCallOrder[read]!).toBeGreaterThan(listened);
  });

  it('works through a backlog in one batch, refreshes the lists once per window, then leaves no timer running', async () => {
    withKey(null);
    const ids = ['a', 'b', 'c'];
    vi.mocked(executeSql).mockImplementation(async (sql: string) =>
      sql === PENDING_SESSIONS_SQL ? ids.map((id) => ({ session_id: id, provider: 'claude-code', file_path: `/${id}` })) : [],
    );
    vi.mocked(getSessionContent).mockResolvedValue(jsonl([line('user', 'Hello'), line('assistant', 'Hi')]));
    // Without the cache's own clean-up timers, every timer left is the page's.
    const client = new QueryClient({ defaultOptions: { queries: { gcTime: Infinity } } });
    const lists = vi.spyOn(client, 'invalidateQueries');
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    renderHook(() => useAnalyticsPipelines(), { wrapper });
    await vi.advanceTimersByTimeAsync(BATCH_WAIT_MS);
    const inserts = vi.mocked(executeSql).mock.calls.filter(([sql]) => sql.startsWith('INSERT'));
    expect(inserts).toHaveLength(1);
    // The batch's first session makes the lists stale at once, the other two at the window's end.
    await vi.advanceTimersByTimeAsync(10 * LIST_REFRESH_MS);
    expect(lists.mock.calls.filter(([filters]) => filters?.queryKey?.[0] === 'local-sessions')).toHaveLength(2);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('the pipeline listens for session updates', async () => {
    renderHook(() => useAnalyticsPipelines());
    expect(onSessionUpdated).toHaveBeenCalled();
  });
});

describe('useInvalidateSession', () => {
  const setup = (listReadMs: number) => {
    const { client, wrapper } = withAccount(null);
    const read = client.invalidateQueries.bind(client);
    // The lists take `listReadMs` to be read again.
    const spy = vi
      .spyOn(client, 'invalidateQueries')
      .mockImplementation((filters) =>
        filters?.queryKey?.[0] === 'local-sessions' ? new Promise((resolve) => setTimeout(resolve, listReadMs)) : read(filters),
      );
    const { result } = renderHook(() => useInvalidateSession(), { wrapper });
    const lists = () => spy.mock.calls.filter(([filters]) => filters?.queryKey?.[0] === 'local-sessions').length;
    return { spy, invalidate: result.current, lists };
  };
  const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  it('makes a session stale at once and the lists at most once per window, ending with the last change', async () => {
    const { spy, invalidate, lists } = setup(0);
    for (let i = 0; i < 50; i++) invalidate(`s${i}`);
    expect(spy.mock.calls.filter(([filters]) => filters?.queryKey?.[0] === 'session-metrics')).toHaveLength(50);
    expect(lists()).toBe(1);
    await wait(LIST_REFRESH_MS);
    expect(lists()).toBe(2);
    await wait(10 * LIST_REFRESH_MS);
    expect(lists()).toBe(2);
    invalidate('late');
    expect(lists()).toBe(3);
  });

  it('the last change of a backlog reads the lists again as soon as they are read, not at the end of the window', async () => {
    for (const readMs of [0, LIST_REFRESH_MS]) {
      const { invalidate, lists } = setup(readMs);
      invalidate('a');
      invalidate('b');
      // Settled while the lists are still being read (or once they are, waiting out the window).
      invalidate('last', true);
      await wait(readMs);
      expect(lists()).toBe(2);
      await wait(readMs + LIST_REFRESH_SHARE * readMs + 10 * LIST_REFRESH_MS);
      expect(lists()).toBe(2);
    }
  });

  it('a list that is slow to read is read again only after a window as many times as long', async () => {
    const readMs = LIST_REFRESH_MS;
    const { invalidate, lists } = setup(readMs);
    invalidate('a');
    invalidate('b');
    await wait(readMs + LIST_REFRESH_MS);
    expect(lists()).toBe(1);
    await wait(LIST_REFRESH_SHARE * readMs - LIST_REFRESH_MS);
    expect(lists()).toBe(2);
  });
});
