import { act, cleanup, render, screen } from '@testing-library/react';
import { Profiler } from 'react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queryWrapper } from '../../test/query';

const NOW = Date.parse('2026-03-05T12:00:00.000Z');

const shell = vi.hoisted(() => ({
  rows: [] as Record<string, unknown>[],
  executeSql: vi.fn(async () => shell.rows),
  listen: vi.fn(async () => async () => {}),
}));
vi.mock('../../shell', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../shell')>()),
  executeSql: shell.executeSql,
  getAllProjects: vi.fn(async () => []),
  loadConfig: vi.fn(async () => ({})),
  onConfigChanged: shell.listen,
  onOpenUrl: shell.listen,
  onSessionSynced: shell.listen,
  onSessionSyncFailed: shell.listen,
  onSessionUpdated: shell.listen,
}));

const { SessionsPage } = await import('./SessionsPage');
const { useActiveSessionsStore } = await import('../../stores/activeSessionsStore');

/** A recorded session that ended `endedAgoMs` before the test's clock. */
const row = (i: number, endedAgoMs: number) => ({
  id: i,
  session_id: `s${i}`,
  provider: 'claude-code',
  file_name: `s${i}.jsonl`,
  file_path: `/p/s${i}.jsonl`,
  project_name: `project ${i}`,
  session_start_time: NOW - endedAgoMs - 60_000,
  session_end_time: NOW - endedAgoMs,
  file_size: 1000,
  duration_ms: 60_000,
});

const Icon = () => <span />;

/** The list rendered under a commit counter; resolves once its cards are on screen. */
async function renderList() {
  const commits = { count: 0 };
  const { wrapper: Wrapper } = queryWrapper();
  render(
    <Wrapper>
      <MemoryRouter initialEntries={['/sessions']}>
        <Profiler id="list" onRender={() => (commits.count += 1)}>
          <SessionsPage ProviderIcon={Icon} />
        </Profiler>
      </MemoryRouter>
    </Wrapper>,
  );
  // The query and the first renders settle; findBy would wait on the faked clock.
  for (let i = 0; i < 5; i += 1) await act(() => vi.advanceTimersByTimeAsync(20));
  expect(screen.getAllByRole('link', { name: /^Session project/ }).length).toBeGreaterThan(0);
  return commits;
}

const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('a quiet session list', () => {
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    vi.setSystemTime(NOW);
    localStorage.clear();
    useActiveSessionsStore.setState({ activeSessions: {} });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('renders no more while its data does not change, with nothing animated below the cards', async () => {
    shell.rows = Array.from({ length: 60 }, (_, i) => row(i, 3_600_000 + i * 60_000));
    const commits = await renderList();
    const settled = commits.count;
    await pass(10 * 60_000);
    expect(commits.count).toBe(settled);
    expect(shell.executeSql).toHaveBeenCalledTimes(1);
    // The reveal marker waits below the fold the whole time: no spinner, no pulse anywhere.
    expect(screen.getByText('Loading more... (50 of 60)')).toBeTruthy();
    expect(document.querySelector('.loading, .animate-pulse, .animate-spin')).toBeNull();
    expect(screen.queryByText('LIVE')).toBeNull();
  });

  it('puts out a live badge when its two minutes are up, then stays still', async () => {
    // One session ended 30 s ago, one 100 s ago: their badges go out at 90 s and at 20 s from now.
    shell.rows = [row(0, 30_000), row(1, 100_000), row(2, 3_600_000)];
    const commits = await renderList();
    const live = () => screen.queryAllByText('LIVE').length;
    expect(live()).toBe(2);
    expect(document.querySelectorAll('.animate-pulse').length).toBe(4);
    await pass(20_000);
    expect(live()).toBe(1);
    await pass(70_000);
    expect(live()).toBe(0);
    expect(document.querySelector('.animate-pulse')).toBeNull();
    const settled = commits.count;
    await pass(10 * 60_000);
    expect(commits.count).toBe(settled);
  });
});
