import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useToastStore } from '../../stores/toastStore';
import { AI_PAUSE_MS, runBulk, runCandidates, stopBulk, useProcessingStore, type ProcessTarget, type RunDeps } from './processing';

const target = (sessionId: string, assessmentStatus = 'not_started'): ProcessTarget => ({
  sessionId,
  provider: 'claude-code',
  filePath: `/p/${sessionId}.jsonl`,
  assessmentStatus,
});

function deps(overrides: { processOne?: RunDeps['processOne']; hasAiKey?: RunDeps['hasAiKey'] } = {}) {
  return {
    processOne: vi.fn<RunDeps['processOne']>(overrides.processOne ?? (async () => {})),
    hasAiKey: vi.fn<RunDeps['hasAiKey']>(overrides.hasAiKey ?? (async () => true)),
    sleep: vi.fn<RunDeps['sleep']>(async () => {}),
    refetch: vi.fn<RunDeps['refetch']>(),
  };
}

const lastToast = () => useToastStore.getState().toasts.at(-1);

beforeEach(() => {
  useToastStore.setState({ toasts: [] });
  useProcessingStore.setState({ selectionMode: true, selected: ['a', 'b', 'c'], bulk: { running: false, current: 0, total: 0 } });
});

describe('bulk runs', () => {
  it.each<[string, 'core' | 'full', boolean, number]>([
    ['full with a key pauses between sessions only', 'full', true, 2],
    ['full without a key never pauses', 'full', false, 0],
    ['core never pauses', 'core', true, 0],
  ])('%s', async (_name, mode, key, pauses) => {
    const d = deps({ hasAiKey: async () => key });
    await runBulk([target('a'), target('b'), target('c')], mode, d);
    expect(d.sleep).toHaveBeenCalledTimes(pauses);
    if (pauses) expect(d.sleep).toHaveBeenCalledWith(AI_PAUSE_MS);
    expect(d.processOne.mock.calls.map(([t]) => t.sessionId)).toEqual(['a', 'b', 'c']);
  });

  it('ends selection, refetches and sums up successes', async () => {
    const d = deps();
    await runBulk([target('a'), target('b')], 'core', d);
    expect(useProcessingStore.getState()).toMatchObject({ selectionMode: false, selected: [], bulk: { running: false } });
    expect(d.refetch).toHaveBeenCalled();
    expect(lastToast()).toMatchObject({ type: 'success', message: 'Bulk core metrics complete! 2 sessions processed successfully.' });
  });

  it('counts a failed session and goes on to the next', async () => {
    const d = deps({ processOne: async (t) => (t.sessionId === 'b' ? Promise.reject(new Error('bad')) : undefined) });
    await runBulk([target('a'), target('b'), target('c')], 'full', d);
    expect(d.processOne).toHaveBeenCalledTimes(3);
    expect(lastToast()).toMatchObject({
      type: 'warning',
      message: 'Bulk full processing complete!\n✓ 2 successful\n✗ 1 failed',
    });
  });

  it('a stop lets the session under way finish and starts no other', async () => {
    const d = deps({
      processOne: async (t) => {
        if (t.sessionId === 'a') stopBulk();
      },
    });
    await runBulk([target('a'), target('b'), target('c')], 'full', d);
    expect(d.processOne).toHaveBeenCalledTimes(1);
    expect(d.sleep).not.toHaveBeenCalled();
    expect(lastToast()?.message).toBe('Bulk full processing complete! 1 sessions processed successfully.');
  });

  it('a second run waits until the first has finished its session', async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const first = deps({
      processOne: async () => {
        stopBulk();
        await gate;
      },
    });
    const second = deps();
    const runs = [runBulk([target('a'), target('b')], 'core', first), runBulk([target('c')], 'core', second)];
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(second.processOne).not.toHaveBeenCalled();
    release();
    await Promise.all(runs);
    expect(first.processOne).toHaveBeenCalledTimes(1);
    expect(second.processOne).toHaveBeenCalledTimes(1);
  });

  it('full runs leave out assessed sessions; a quick rating does not count as assessed', () => {
    const sessions = [target('a', 'completed'), target('b', 'rating_only'), target('c')];
    expect(runCandidates(sessions, 'full').map((s) => s.sessionId)).toEqual(['b', 'c']);
    expect(runCandidates(sessions, 'core')).toHaveLength(3);
  });
});
