import { cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { executeSql, onSessionUpdated } from '../../shell/commands';
import { useConfigStore } from '../../stores/configStore';
import { DUE_SESSIONS_SQL } from '../ai/analysis';
import { useAnalyticsPipelines } from '.';

vi.mock('../../shell/commands', () => ({
  executeSql: vi.fn(async () => []),
  getSessionContent: vi.fn(),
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
});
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

  it('the pipeline listens for session updates', async () => {
    renderHook(() => useAnalyticsPipelines());
    expect(onSessionUpdated).toHaveBeenCalled();
  });
});
