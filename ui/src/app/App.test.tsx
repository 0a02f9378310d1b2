import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => {
  const handlers = new Map<string, (payload: unknown) => void>();
  const on = (name: string) => vi.fn(async (handler: (payload: unknown) => void) => {
    handlers.set(name, handler);
    return async () => void handlers.delete(name);
  });
  const watcher = { start: vi.fn(), stop: vi.fn(), status: vi.fn(async () => ({ is_running: false })) };
  return {
    handlers,
    BACKEND_DOWN: 'The Tessaroke back end is not running.',
    TOKEN_NEEDED: 'This page needs its token.',
    backendListeners: new Set<(state: string) => void>(),
    onBackendState: vi.fn((listener: (state: string) => void) => {
      shell.backendListeners.add(listener);
      return () => void shell.backendListeners.delete(listener);
    }),
    loadConfig: vi.fn(),
    login: vi.fn(),
    logout: vi.fn(),
    onConfigChanged: on('config-changed'),
    onNavigate: on('navigate'),
    onRescanProgress: on('rescan-progress'),
    onSessionUpdated: on('session-updated'),
    executeSql: vi.fn(async () => []),
    getUploadQueueItems: vi.fn(async () => ({ pending: [], failed: [] })),
    getUploadQueueStatus: vi.fn(async () => ({ pending: 0, processing: 0, failed: 0, recent_uploads: [] })),
    ...Object.fromEntries(['retrySingleUpload', 'removeQueueItem', 'retryFailedUploads', 'clearFailedUploads'].map((name) => [name, vi.fn()])),
    loadDatabase: vi.fn(),
    selectRows: vi.fn(),
    executeStatement: vi.fn(),
    setTheme: vi.fn(async () => {}),
    checkForUpdate: vi.fn(async () => null),
    logUpdaterEvent: vi.fn(async () => {}),
    getVersion: vi.fn(async () => '0.1.45'),
    relaunch: vi.fn(),
    loadProviderConfig: vi.fn(),
    checkDirectoryExists: vi.fn(),
    scanProjects: vi.fn(),
    getProviderLogs: vi.fn(),
    loadSetupInstructions: vi.fn(),
    saveProviderConfig: vi.fn(),
    openUrl: vi.fn(async () => {}),
    getSecret: vi.fn(async () => null),
    setSecret: vi.fn(),
    deleteSecret: vi.fn(),
    fetch: vi.fn(),
    watchers: Object.fromEntries(
      ['claude-code', 'github-copilot', 'opencode', 'codex', 'gemini-code', 'cursor'].map((id) => [id, watcher]),
    ),
  };
});
vi.mock('../shell', () => shell);
vi.mock('../analytics/hooks', () => ({ useAnalyticsPipelines: vi.fn() }));

const { App } = await import('./App');
// The screens these tests open load lazily; loaded here, their first render does not wait on a transform.
await Promise.all([import('../features/dashboard/DashboardPage'), import('../features/upload-queue/UploadQueuePage')]);
const { createQueryClient } = await import('./queryClient');
const { resetDatabaseForTests } = await import('../lib/database');
const { useOnboardingStore } = await import('../stores/onboardingStore');

const signedIn = { apiKey: 'k', serverUrl: 'https://s.test', username: 'ada', name: null, avatarUrl: null, tenantId: null, tenantName: null };

function renderApp() {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <App />
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  resetDatabaseForTests();
  window.history.replaceState(null, '', '/');
  useOnboardingStore.setState({ hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 });
  shell.loadConfig.mockResolvedValue(signedIn);
  shell.loadDatabase.mockResolvedValue('sqlite:tessaroke.db');
  shell.loadProviderConfig.mockImplementation(async (id: string) => ({ enabled: id !== 'cursor', homeDirectory: '' }));
  shell.checkDirectoryExists.mockImplementation(async (path: string) => path !== '~/.gemini');
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('start-up', () => {
  it('waits for the database, then shows the frame', async () => {
    let open: (url: string) => void = () => {};
    shell.loadDatabase.mockReturnValue(new Promise((resolve) => (open = resolve)));
    renderApp();
    expect(await screen.findByText('Initializing database...')).toBeTruthy();
    await act(async () => open('sqlite:tessaroke.db'));
    expect(await screen.findByRole('heading', { name: 'Dashboard' })).toBeTruthy();
    expect(screen.getByText('@ada')).toBeTruthy();
    expect(screen.getByRole('button', { name: /Visit Tessaroke/ })).toBeTruthy();
  });

  it('a database that fails to open shows its error', async () => {
    shell.loadDatabase.mockRejectedValue('file is not a database');
    renderApp();
    expect(await screen.findByText('Database Error')).toBeTruthy();
    expect(screen.getByText('file is not a database')).toBeTruthy();
  });

  it('a failing configuration read means signed out', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    shell.loadConfig.mockRejectedValue('config unreadable');
    renderApp();
    // Two retries, 1 s and then 2 s apart.
    await act(async () => vi.advanceTimersByTimeAsync(3500));
    expect(await screen.findByRole('button', { name: 'Login' })).toBeTruthy();
    // The frame's own readers try once more on mount; then the reads stop and the frame stays.
    await act(async () => vi.advanceTimersByTimeAsync(10_000));
    const settled = shell.loadConfig.mock.calls.length;
    await act(async () => vi.advanceTimersByTimeAsync(30_000));
    expect(shell.loadConfig.mock.calls.length).toBe(settled);
    expect(screen.getByRole('button', { name: 'Login' })).toBeTruthy();
  });
});

describe('frame', () => {
  it.each(['/index.html', '/no/such/screen'])('the unknown path %s lands on the dashboard, marked in the sidebar', async (path) => {
    window.history.replaceState(null, '', path);
    renderApp();
    expect(await screen.findByRole('heading', { name: 'Dashboard' })).toBeTruthy();
    expect(window.location.pathname).toBe('/');
    const nav = screen.getByRole('navigation', { name: 'Main' });
    expect(within(nav).getByRole('button', { name: 'Dashboard' }).className).toContain('nav-item-active');
  });

  it('a page that cannot reach the back end says so, not "Database Error"', async () => {
    shell.loadDatabase.mockRejectedValue(shell.BACKEND_DOWN);
    renderApp();
    expect(await screen.findByText('Cannot reach Tessaroke')).toBeTruthy();
    expect(screen.getByText(shell.BACKEND_DOWN)).toBeTruthy();
    expect(screen.queryByText('Database Error')).toBeNull();
  });

  it('a back end that stops: a banner, live marks greyed; back again: no banner and every query read anew', async () => {
    renderApp();
    await screen.findByRole('heading', { name: 'Dashboard' });
    const reads = shell.executeSql.mock.calls.length;
    const report = (state: string) => act(async () => shell.backendListeners.forEach((listener) => listener(state)));
    await report('stopped');
    expect(screen.getByRole('alert').textContent).toBe(shell.BACKEND_DOWN);
    expect(document.documentElement.hasAttribute('data-backend-lost')).toBe(true);
    await report('token-changed');
    expect(screen.getByRole('alert').textContent).toBe(shell.TOKEN_NEEDED);
    await report('connected');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(document.documentElement.hasAttribute('data-backend-lost')).toBe(false);
    await vi.waitFor(() => expect(shell.executeSql.mock.calls.length).toBeGreaterThan(reads));
  });

  it('follows "navigate" requests and marks providers that are off or missing', async () => {
    renderApp();
    await screen.findByRole('heading', { name: 'Dashboard' });
    await act(async () => shell.handlers.get('navigate')!('/upload-queue'));
    expect(await screen.findByRole('heading', { name: 'Upload Queue' })).toBeTruthy();
    const nav = screen.getByRole('navigation', { name: 'Main' });
    const item = (name: string) => within(nav).getByRole('button', { name: new RegExp(name) });
    expect(item('Upload Queue').className).toContain('nav-item-active');
    await vi.waitFor(() => expect(item('Cursor').className).toContain('opacity-60'));
    await vi.waitFor(() => expect(item('Gemini Code').className).toContain('opacity-60'));
    expect(item('Claude Code').className).not.toContain('opacity-60');
    // An unavailable provider opens its page instead of its sessions.
    fireEvent.click(item('Cursor'));
    expect(window.location.pathname).toBe('/provider/cursor');
    // The provider page loads on first visit: the mark moves once it has.
    await vi.waitFor(() => expect(item('Cursor').className).toContain('nav-item-active'), { timeout: 5_000 });
    fireEvent.click(item('Claude Code'));
    expect(window.location.pathname + window.location.search).toBe('/sessions?provider=claude-code');
  });

  it('starts the tour 1 s after the routes mount until it was finished', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    useOnboardingStore.setState({ hasCompletedTour: false, isTourRunning: false, currentStepIndex: 0 });
    renderApp();
    await screen.findByRole('heading', { name: 'Dashboard' });
    expect(useOnboardingStore.getState().isTourRunning).toBe(false);
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(useOnboardingStore.getState().isTourRunning).toBe(true);
    expect(await screen.findByText('Welcome to Tessaroke!')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Skip Tour' }));
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(useOnboardingStore.getState()).toMatchObject({ hasCompletedTour: true, isTourRunning: false });
  });
});
