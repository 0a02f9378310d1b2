import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonl, line } from '../../analytics/testing';

const shell = vi.hoisted(() => {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const on = (name: string) =>
    vi.fn(async (handler: (payload: unknown) => void) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(handler);
      return async () => void listeners.get(name)?.delete(handler);
    });
  const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((handler) => handler(payload));
  return {
    emit,
    executeSql: vi.fn(),
    getSessionContent: vi.fn(),
    getSessionGitDiff: vi.fn(async () => [{ stats: { additions: 4, deletions: 0 } }, { stats: { additions: 1, deletions: 2 } }]),
    scanContextFiles: vi.fn(async () => [{ size: 1536 }]),
    loadConfig: vi.fn(async () => ({ apiKey: null, username: null })),
    loadProviderConfig: vi.fn(),
    quickRateSession: vi.fn(),
    openFolderInOs: vi.fn(async () => {}),
    openUrl: vi.fn(async () => {}),
    login: vi.fn(),
    logout: vi.fn(),
    onConfigChanged: on('config-changed'),
    onSessionUpdated: on('session-updated'),
    onSessionSynced: on('session-synced'),
    onSessionSyncFailed: on('session-sync-failed'),
  };
});
vi.mock('../../shell', () => shell);
vi.mock('../../analytics/hooks', () => ({
  useSessionProcessing: () => ({ processSession: vi.fn() }),
  useAiProcessing: () => ({ processSessionWithAi: vi.fn(), hasApiKey: () => false }),
}));

const { SessionViewerPage } = await import('./SessionViewerPage');
const sql = await import('../../lib/sql');
const { useActiveSessionsStore } = await import('../../stores/activeSessionsStore');
const { useToastStore } = await import('../../stores/toastStore');

const SESSION = {
  session_id: 's-1',
  provider: 'claude-code',
  project_name: 'demo',
  project_id: null,
  file_path: '/cache/s-1.jsonl',
  file_size: 2048,
  duration_ms: 3_723_000,
  session_start_time: Date.parse('2026-03-01T10:00:00Z'),
  session_end_time: Date.parse('2026-03-01T11:02:03Z'),
  cwd: '/work/demo',
  first_commit_hash: 'abcdef1234567',
  latest_commit_hash: 'abcdef1999999',
  git_branch: 'main',
  synced_to_server: 0,
  sync_failed_reason: null,
  ai_model_summary: null,
  ai_model_quality_score: null,
  ai_model_metadata: null,
  ai_model_phase_analysis: null,
  assessment_rating: null,
};

const GOOD = jsonl([line('user', 'Add a test for the parser'), line('assistant', 'Done, the test passes.')]);

let rows: { session: Record<string, unknown>[]; project: Record<string, unknown>[]; metrics: Record<string, unknown>[] };

function renderPage(id = 's-1') {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[`/sessions/${id}`]}>
        <Routes>
          <Route path="/sessions/:sessionId" element={<SessionViewerPage />} />
          <Route path="/sessions" element={<p>Sessions list</p>} />
          <Route path="/provider/:providerId" element={<p>Provider page</p>} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  rows = { session: [SESSION], project: [], metrics: [] };
  shell.executeSql.mockImplementation(async (text: string) => {
    if (text === sql.VIEWER_SESSION_SQL) return rows.session;
    if (text === sql.VIEWER_PROJECT_SQL) return rows.project;
    if (text === sql.SESSION_METRICS_SQL) return rows.metrics;
    throw new Error(`unexpected statement ${text}`);
  });
  shell.getSessionContent.mockResolvedValue(GOOD);
  useActiveSessionsStore.setState({ activeSessions: {} });
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const openTab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));

describe('SessionViewerPage', () => {
  it('shows the header facts, the message count and the tabs; statements carry the id only as a parameter', async () => {
    renderPage();
    await screen.findByText('Session Detail');
    expect(screen.getByText('1h 2m 3s')).toBeTruthy();
    expect(await screen.findByText('2 msg')).toBeTruthy();
    expect(screen.getByText('abcdef1→UNSTAGED')).toBeTruthy();
    expect(screen.getAllByRole('tab').map((t) => t.getAttribute('aria-label'))).toEqual(['Transcript', 'Metrics', 'Context', 'Changes', 'Raw JSONL']);
    expect(shell.executeSql).toHaveBeenCalledWith(sql.VIEWER_SESSION_SQL, ['s-1']);
    expect(screen.getByTitle('Raw JSONL (Valid)')).toBeTruthy();
  });

  it('shows no message count until the transcript is read', async () => {
    let finish: (text: string) => void = () => {};
    shell.getSessionContent.mockImplementation(() => new Promise<string>((resolve) => (finish = resolve)));
    renderPage();
    await screen.findByText('1h 2m 3s');
    expect(screen.queryByText(/\d+ msg$/)).toBeNull();
    await act(async () => finish(GOOD));
    expect(await screen.findByText('2 msg')).toBeTruthy();
  });

  it.each([
    ['a working folder and a first commit', {}, ['Transcript', 'Metrics', 'Context', 'Changes', 'Raw JSONL']],
    ['a working folder only', { first_commit_hash: null, latest_commit_hash: null }, ['Transcript', 'Metrics', 'Context', 'Raw JSONL']],
    ['no working folder', { cwd: null }, ['Transcript', 'Metrics', 'Raw JSONL']],
  ])('with %s the tabs are the ones it can fill', async (_, over, tabs) => {
    rows.session = [{ ...SESSION, ...over }];
    renderPage();
    await screen.findByText('Session Detail');
    expect(screen.getAllByRole('tab').map((t) => t.getAttribute('aria-label'))).toEqual(tabs);
  });

  it('the Context and Changes tabs carry their size and line counts while another tab is open', async () => {
    renderPage();
    const changes = await screen.findByRole('tab', { name: 'Changes' });
    expect(await screen.findByText('+5')).toBeTruthy();
    expect(changes.textContent).toContain('-2');
    expect(screen.getByRole('tab', { name: 'Context' }).textContent).toContain('1.5 KB');
    // The pending mark follows an update of this session until the Changes tab is looked at.
    act(() => shell.emit('session-updated', 's-1'));
    expect(screen.getByTitle('New changes detected')).toBeTruthy();
    openTab('Changes');
    expect(screen.queryByTitle('New changes detected')).toBeNull();
  });

  it('a session that is not there reads "Session not found" with the way back', async () => {
    rows.session = [];
    renderPage('gone');
    expect(await screen.findByText('Session not found')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '← Back to Sessions' }));
    expect(await screen.findByText('Sessions list')).toBeTruthy();
  });

  it('without a transcript file: no content, no messages, validation unknown, never a spinner', async () => {
    rows.session = [{ ...SESSION, file_path: null, file_size: null }];
    renderPage();
    expect(await screen.findByText('No messages to display')).toBeTruthy();
    expect(screen.getByText('Metrics Only')).toBeTruthy();
    expect(screen.getByTitle('Raw JSONL')).toBeTruthy();
    openTab('Raw JSONL');
    expect(screen.getByText('No file content available')).toBeTruthy();
    expect(shell.getSessionContent).not.toHaveBeenCalled();
  });

  it('a bad line reads "1 Error"; Re-validate reads the file again', async () => {
    // Past the first lines, which the parser itself checks.
    const longer = jsonl([line('user', 'one more'), line('assistant', 'and another')]);
    shell.getSessionContent.mockResolvedValue(`${GOOD}\n${longer}\n{not json`);
    renderPage();
    await screen.findByTitle('Raw JSONL (Validation Errors)');
    openTab('Raw JSONL');
    expect(await screen.findByText('1 Error')).toBeTruthy();
    expect(screen.getByText('Errors (1)')).toBeTruthy();
    expect(shell.getSessionContent).toHaveBeenCalledTimes(1);
    shell.getSessionContent.mockResolvedValue(GOOD);
    fireEvent.click(screen.getByRole('button', { name: /Re-validate/ }));
    expect(await screen.findByText('Valid')).toBeTruthy();
    expect(shell.getSessionContent).toHaveBeenCalledTimes(2);
  });

  it('a metrics row fills the Metrics tab; without one it offers processing', async () => {
    rows.metrics = [{ created_at: Date.now(), read_write_ratio: 0, error_count: 1, fatal_errors: null, task_success_rate: null }];
    renderPage();
    await screen.findByText('2 msg');
    openTab('Metrics');
    expect(await screen.findByText('Usage Efficiency')).toBeTruthy();
    expect(screen.getByText('Errors & Recovery')).toBeTruthy();
    expect(screen.queryByText('Quality')).toBeNull();
    cleanup();

    rows.metrics = [];
    renderPage();
    await screen.findByText('2 msg');
    openTab('Metrics');
    expect(await screen.findByText('No Metrics Available')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Process Session' })).toBeTruthy();
  });

  it('a stored phase analysis adds the Timeline tab; one that is not JSON counts as absent', async () => {
    const analysis = {
      phases: [{ phaseType: 'initial_specification', startStep: 1, endStep: 3, stepCount: 3, durationMs: 200_000, summary: 'Asked for a test' }],
      totalPhases: 1,
      totalSteps: 3,
      sessionDurationMs: 3_723_000,
      pattern: 'straight',
    };
    rows.session = [{ ...SESSION, ai_model_phase_analysis: JSON.stringify(analysis) }];
    renderPage();
    await screen.findByText('Session Detail');
    openTab('Timeline');
    expect(screen.getByText('Initial Specification')).toBeTruthy();
    expect(screen.getByText('Steps: 1-3 (3 messages)')).toBeTruthy();
    expect(screen.getByText('Duration: 3m 20s')).toBeTruthy();
    cleanup();

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    rows.session = [{ ...SESSION, ai_model_phase_analysis: '{broken' }];
    renderPage();
    await screen.findByText('Session Detail');
    expect(screen.queryByRole('tab', { name: 'Timeline' })).toBeNull();
    expect(warn).toHaveBeenCalled();
  });

  it('LIVE only for an ended session the tracker holds; events for other sessions change nothing', async () => {
    rows.session = [{ ...SESSION, session_end_time: null }];
    renderPage();
    await screen.findByText('Session Detail');
    await act(async () => shell.emit('session-updated', 's-1'));
    expect(screen.queryByText('LIVE')).toBeNull();
    cleanup();
    useActiveSessionsStore.setState({ activeSessions: {} });

    rows.session = [SESSION];
    renderPage();
    await screen.findByText('Session Detail');
    const reads = shell.executeSql.mock.calls.filter(([text]) => text === sql.VIEWER_SESSION_SQL).length;
    await act(async () => shell.emit('session-updated', 'other'));
    expect(screen.queryByText('LIVE')).toBeNull();
    await act(async () => shell.emit('session-updated', 's-1'));
    expect(await screen.findByText('LIVE')).toBeTruthy();
    expect(shell.executeSql.mock.calls.filter(([text]) => text === sql.VIEWER_SESSION_SQL).length).toBe(reads + 1);
  });

  it('the header re-queue of a provider that syncs nothing opens its sync-mode section', async () => {
    shell.loadConfig.mockResolvedValue({ apiKey: 'k', username: 'ada' } as never);
    shell.loadProviderConfig.mockResolvedValue({ syncMode: 'Nothing' });
    shell.executeSql.mockImplementation(async (text: string) => {
      if (text === sql.SESSION_PROVIDER_SQL) return [{ provider: 'claude-code' }];
      if (text === sql.VIEWER_SESSION_SQL) return rows.session;
      return [];
    });
    renderPage();
    await screen.findByText('2 msg');
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    fireEvent.click(screen.getByRole('button', { name: 'Click to sync to server' }));
    expect(await screen.findByText('Provider page')).toBeTruthy();
    expect(shell.executeSql).not.toHaveBeenCalledWith(sql.REQUEUE_SESSION_SQL, expect.anything());
  });

  it('a rating is saved and said so; a failed save says why', async () => {
    useToastStore.setState({ toasts: [] });
    renderPage();
    await screen.findByText('2 msg');
    const rate = async (name: string) => {
      fireEvent.click(screen.getByRole('button', { name: /Click to rate/ }));
      await act(async () => fireEvent.click(screen.getByRole('menuitem', { name })));
    };
    shell.quickRateSession.mockResolvedValueOnce(undefined);
    await rate('Thumbs Up');
    expect(shell.quickRateSession).toHaveBeenCalledWith({ sessionId: 's-1', rating: 'thumbs_up' });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.quickRateSession.mockRejectedValueOnce('Failed to save rating: database is locked');
    await rate('Meh / So-So');
    shell.quickRateSession.mockRejectedValueOnce(new Error('network down'));
    await rate('Thumbs Down');
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual([
      'Rating saved!',
      'Failed to save rating: database is locked',
      'Failed to save rating: network down',
    ]);
  });
});
