import { cleanup, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queryWrapper } from '../../test/query';
import type { ProviderConfig } from '../../shell';

const shell = vi.hoisted(() => {
  const watcher = { start: vi.fn(), stop: vi.fn(), status: vi.fn(async () => ({ is_running: false })) };
  const on = () => vi.fn(async () => async () => {});
  const updated: ((id: string) => void)[] = [];
  return {
    emitUpdated: (id: string) => updated.forEach((handler) => handler(id)),
    loadConfig: vi.fn(),
    login: vi.fn(),
    logout: vi.fn(),
    onConfigChanged: on(),
    onSessionUpdated: vi.fn(async (handler: (id: string) => void) => {
      updated.push(handler);
      return async () => void updated.splice(updated.indexOf(handler), 1);
    }),
    executeSql: vi.fn(),
    loadProviderConfig: vi.fn(),
    checkDirectoryExists: vi.fn(),
    getProviderFolders: vi.fn(async ({ homeDirectory }: { homeDirectory: string }) => ({
      home: `/resolved/${homeDirectory}`,
      sessions: `/resolved/${homeDirectory}/chats`,
    })),
    getProviderLogs: vi.fn(async () => []),
    watchers: Object.fromEntries(
      ['claude-code', 'github-copilot', 'opencode', 'codex', 'gemini-code', 'cursor'].map((id) => [id, watcher]),
    ),
  };
});
vi.mock('../../shell', () => shell);

const { DashboardPage } = await import('./DashboardPage');
const { OverviewPage } = await import('./OverviewPage');
const { useProviderStatus } = await import('./hooks');
const { SESSION_TOTALS_SQL } = await import('../../lib/sql');

const on = (changes: Partial<ProviderConfig> = {}): ProviderConfig => ({
  enabled: true,
  homeDirectory: '',
  projectSelection: 'ALL',
  selectedProjects: [],
  lastScanned: null,
  syncMode: 'Nothing',
  ...changes,
});

let wrapper: ReturnType<typeof queryWrapper>['wrapper'];

function givenProviders(configs: Partial<Record<string, ProviderConfig>>, missingFolders: string[] = []) {
  shell.loadProviderConfig.mockImplementation(async (id: string) => configs[id] ?? on({ enabled: false }));
  shell.checkDirectoryExists.mockImplementation(async (path: string) => !missingFolders.includes(path));
}

function givenSessions(count: number, totalMs: number, rows: unknown[] = []) {
  shell.executeSql.mockImplementation(async (sql: string) =>
    sql === SESSION_TOTALS_SQL ? [{ session_count: count, total_duration_ms: totalMs }] : rows,
  );
}

beforeEach(() => {
  ({ wrapper } = queryWrapper({ router: true }));
  shell.loadConfig.mockResolvedValue({ apiKey: null, serverUrl: null, username: null });
  givenProviders({});
  givenSessions(0, 0);
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('dashboard', () => {
  it('counts and sums with one statement and shows the duration with its sub-unit', async () => {
    givenSessions(7, 90 * 60_000);
    render(<DashboardPage />, { wrapper });
    await waitFor(() => expect(screen.getByLabelText('Number of sessions').textContent).toBe('7'));
    expect(screen.getByLabelText('Total duration').textContent).toBe('1 hours 30 min');
    expect(shell.executeSql).toHaveBeenCalledWith(SESSION_TOTALS_SQL);
  });

  it('a burst of sessions recorded while it is shown is counted with one more read', async () => {
    givenSessions(1, 0);
    render(<DashboardPage />, { wrapper });
    await waitFor(() => expect(screen.getByLabelText('Number of sessions').textContent).toBe('1'));
    const totalsReads = () => shell.executeSql.mock.calls.filter(([sql]) => sql === SESSION_TOTALS_SQL).length;
    const before = totalsReads();
    givenSessions(40, 0);
    for (let i = 0; i < 40; i += 1) shell.emitUpdated(`s-${i}`);
    await waitFor(() => expect(screen.getByLabelText('Number of sessions').textContent).toBe('40'), { timeout: 5000 });
    expect(totalsReads() - before).toBe(1);
  });

  it('with nothing recorded shows 0 min and "No sessions yet"', async () => {
    render(<DashboardPage />, { wrapper });
    expect(await screen.findByText('No sessions yet')).toBeTruthy();
    expect(screen.getByLabelText('Total duration').textContent).toBe('0 min');
    expect(screen.queryByText('View all →')).toBeNull();
  });

  it('a failed session read counts as none', async () => {
    shell.executeSql.mockRejectedValue('no such table: agent_sessions');
    render(<DashboardPage />, { wrapper });
    expect(await screen.findByText('No sessions yet')).toBeTruthy();
    expect(screen.getByLabelText('Number of sessions').textContent).toBe('0');
  });

  it('lists active providers only; a missing folder keeps a switched-on provider out', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    givenProviders(
      {
        'claude-code': on({ syncMode: 'Transcript and Metrics' }),
        codex: on({ homeDirectory: '~/gone' }),
        opencode: on({ syncMode: 'Metrics Only' }),
        cursor: on({ syncMode: 'Sometimes' as ProviderConfig['syncMode'] }),
      },
      ['~/gone'],
    );
    render(<DashboardPage />, { wrapper });
    const card = screen.getByText('Active Providers').closest('section')!;
    await waitFor(() => expect(within(card).getAllByRole('link').map((link) => link.textContent)).toEqual(['Claude Code', 'OpenCode']));
    expect(within(card).getByRole('link', { name: /Claude Code/ }).getAttribute('href')).toBe('/provider/claude-code');
    expect(within(card).getByRole('img', { name: 'Provider has full synchronization enabled' })).toBeTruthy();
    expect(within(card).getByRole('img', { name: 'Provider is collecting metrics only' })).toBeTruthy();
  });

  it.each([
    ['its chats folder there is active', [] as string[], ['Cursor', 'Gemini Code']],
    ['without its chats folder is not active', ['/resolved/~/elsewhere/chats'], ['Gemini Code']],
  ])('Cursor %s: the folder is the one the back end reads for its home', async (_name, missing, active) => {
    givenProviders({ cursor: on({ homeDirectory: '~/elsewhere' }), 'gemini-code': on() }, missing);
    render(<DashboardPage />, { wrapper });
    const card = screen.getByText('Active Providers').closest('section')!;
    await waitFor(() => expect(within(card).getAllByRole('link').map((link) => link.textContent)).toEqual(active));
    expect(shell.checkDirectoryExists).toHaveBeenCalledWith('/resolved/~/elsewhere/chats');
    expect(shell.checkDirectoryExists).not.toHaveBeenCalledWith('~/.cursor/chats');
  });

  it('with no provider active offers all six in its own order', async () => {
    render(<DashboardPage />, { wrapper });
    expect(await screen.findByText('Enable one of these providers to begin:')).toBeTruthy();
    const titles = screen.getAllByTitle(/^Configure /).map((link) => link.getAttribute('title'));
    expect(titles).toEqual([
      'Configure Claude Code',
      'Configure Cursor',
      'Configure GitHub Copilot',
      'Configure OpenCode',
      'Configure Codex',
      'Configure Gemini Code',
    ]);
  });

  it.each([
    ['signed out', { apiKey: null, serverUrl: 'https://s.test', username: null }, ['Not Connected', 'Sign In to Sync'], ['https://s.test']],
    ['signed in', { apiKey: 'k', serverUrl: 'https://s.test', username: 'ada', tenantName: 'Seven' }, ['Connected', 'https://s.test', 'Seven'], ['Sign In to Sync']],
  ])('sync status %s', async (_name, account, shown, hidden) => {
    shell.loadConfig.mockResolvedValue(account);
    render(<DashboardPage />, { wrapper });
    const card = screen.getByText('Sync Status').closest('section')!;
    for (const text of shown) expect(await within(card).findByText(text)).toBeTruthy();
    for (const text of hidden) expect(within(card).queryByText(text)).toBeNull();
  });
});

describe('useProviderStatus', () => {
  it('an id outside the six has a fixed watcher error', async () => {
    const { result } = renderHook(() => useProviderStatus('emacs'), { wrapper });
    expect(result.current.error).toBe('Unknown provider: emacs');
    expect(result.current.status).toBe('disabled');
  });

  it('checks the catalog default folder when the configuration names none', async () => {
    givenProviders({ 'gemini-code': on() }, ['~/.gemini']);
    const { result } = renderHook(() => useProviderStatus('gemini-code'), { wrapper });
    await waitFor(() => expect(result.current.status).toBe('not-installed'));
  });
});

describe('overview', () => {
  it('one card per provider in catalog order; an enabled one shows its home and projects', async () => {
    givenProviders({ codex: on({ homeDirectory: '~/work/.codex', projectSelection: 'SELECTED', selectedProjects: [] }) });
    render(<OverviewPage />, { wrapper });
    const cards = screen.getAllByRole('region').map((card) => card.getAttribute('aria-label'));
    expect(cards).toEqual(['Claude Code', 'GitHub Copilot', 'OpenCode', 'OpenAI Codex', 'Gemini Code', 'Cursor']);
    expect(await screen.findByText('~/work/.codex')).toBeTruthy();
    expect(screen.getByText('0 selected')).toBeTruthy();
    await waitFor(() => expect(screen.getAllByText('Enabled')).toHaveLength(1));
    expect(screen.getAllByText('Disabled')).toHaveLength(5);
  });
});
