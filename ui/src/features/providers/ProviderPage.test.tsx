import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ProviderConfig, RescanProgress } from '../../shell';

const shell = vi.hoisted(() => {
  const watcher = () => ({ start: vi.fn(async () => {}), stop: vi.fn(async () => {}), status: vi.fn(async () => ({ is_running: false })) });
  return {
    rescanHandlers: [] as ((p: RescanProgress) => void)[],
    onRescanProgress: vi.fn(),
    onConfigChanged: vi.fn(async () => async () => {}),
    loadConfig: vi.fn(),
    login: vi.fn(),
    logout: vi.fn(),
    loadProviderConfig: vi.fn(),
    saveProviderConfig: vi.fn(),
    checkDirectoryExists: vi.fn(),
    getProviderFolders: vi.fn(),
    scanProjects: vi.fn(),
    loadSetupInstructions: vi.fn(),
    getProviderLogs: vi.fn(async () => []),
    scanHistoricalSessions: vi.fn(),
    clearProviderSessions: vi.fn(),
    executeSql: vi.fn(),
    inBrowser: vi.fn(() => false),
    watchers: Object.fromEntries(
      ['claude-code', 'github-copilot', 'opencode', 'codex', 'gemini-code', 'cursor'].map((id) => [id, watcher()]),
    ) as Record<string, ReturnType<typeof watcher>>,
  };
});
vi.mock('../../shell', () => shell);
// Several of these waits include the page's own timers (the typing pause, the highlight) on a busy machine.
configure({ asyncUtilTimeout: 15_000 });
const dialog = vi.hoisted(() => ({ open: vi.fn() }));
vi.mock('../../shell/dialog', () => dialog);

const { ProviderPage } = await import('./ProviderPage');
const { useToastStore } = await import('../../stores/toastStore');

const signedIn = { apiKey: 'k', serverUrl: 'https://s.test', username: 'ada', name: null, avatarUrl: null, tenantId: null, tenantName: null };
const stored = (change: Partial<ProviderConfig> = {}): ProviderConfig => ({
  enabled: true,
  homeDirectory: '~/.claude',
  projectSelection: 'ALL',
  selectedProjects: [],
  lastScanned: null,
  syncMode: 'Nothing',
  ...change,
});
const projects = [
  { name: 'app', path: '/work/app', lastModified: '2026-01-01T00:00:00Z' },
  { name: 'lib', path: '/work/lib', lastModified: 'not a date' },
];

let client: QueryClient;
let where = '';
function Location() {
  const location = useLocation();
  where = `${location.pathname}${location.search}${location.hash}`;
  return null;
}

function renderAt(path: string) {
  client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={['/before', path]} initialIndex={1}>
        <Location />
        <Routes>
          <Route path="/provider/:providerId" element={<ProviderPage />} />
          <Route path="/overview" element={<p>Overview page</p>} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const radio = (name: string) => screen.getByRole('radio', { name }) as HTMLInputElement;
const toggle = () => screen.getByRole('checkbox', { name: 'Enabled' }) as HTMLInputElement;
const saved = () => shell.saveProviderConfig.mock.calls.map(([args]) => args);
const toasts = () => useToastStore.getState().toasts.map((t) => t.message);
const emit = (p: Partial<RescanProgress>) =>
  act(() => shell.rescanHandlers.forEach((h) => h({ provider: 'claude-code', phase: 'processing', current: 0, total: 0, message: '', ...p })));

beforeEach(() => {
  vi.clearAllMocks();
  useToastStore.setState({ toasts: [] });
  shell.rescanHandlers.length = 0;
  shell.onRescanProgress.mockImplementation(async (handler: (p: RescanProgress) => void) => {
    shell.rescanHandlers.push(handler);
    return async () => {};
  });
  shell.loadConfig.mockResolvedValue(signedIn);
  // The back end reads back what was saved last.
  shell.loadProviderConfig.mockResolvedValue(stored());
  shell.saveProviderConfig.mockImplementation(async ({ config }: { config: ProviderConfig }) => {
    shell.loadProviderConfig.mockResolvedValue(config);
  });
  shell.checkDirectoryExists.mockResolvedValue(true);
  // Cursor's folders as the back end finds them when $CURSOR_CONFIG_DIR is set.
  shell.getProviderFolders.mockResolvedValue({ home: '/cfg/cursor', sessions: '/cfg/cursor/chats' });
  shell.scanProjects.mockResolvedValue(projects);
  shell.loadSetupInstructions.mockResolvedValue('# Setup\n\nInstall it.');
  shell.executeSql.mockResolvedValue([{ session_count: 0 }]);
  for (const w of Object.values(shell.watchers)) w.status.mockResolvedValue({ is_running: false });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  Element.prototype.scrollIntoView = vi.fn();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the route', () => {
  it('an id outside the catalog goes to the overview, leaving no entry behind', async () => {
    renderAt('/provider/notepad');
    await screen.findByText('Overview page');
    expect(where).toBe('/overview');
  });

  it('"showLogs=true" opens the log view; Back returns to the card', async () => {
    renderAt('/provider/claude-code?showLogs=true');
    fireEvent.click(await screen.findByRole('button', { name: 'Back' }));
    await screen.findByRole('heading', { name: 'Claude Code' });
    expect(where).toBe('/provider/claude-code');
  });

  it('the Logs button opens the log view with the provider name', async () => {
    renderAt('/provider/claude-code');
    fireEvent.click(await screen.findByRole('button', { name: 'Logs' }));
    await screen.findByText('Claude Code Logs');
  });
});

describe('synchronization', () => {
  it('leaving "Nothing" asks first; Cancel keeps it and saves nothing, Enable saves', async () => {
    renderAt('/provider/claude-code');
    await waitFor(() => expect(radio('Metrics Only').disabled).toBe(false));
    fireEvent.click(radio('Metrics Only'));
    const ask = await screen.findByRole('dialog', { name: 'Enable Privacy-Aware Sync?' });
    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(radio('Nothing').checked).toBe(true);
    expect(saved()).toEqual([]);

    fireEvent.click(radio('Transcript & Metrics'));
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Enable Full Synchronization?' })).getByRole('button', { name: 'Enable' }));
    await waitFor(() => expect(saved()).toEqual([{ providerId: 'claude-code', config: stored({ syncMode: 'Transcript and Metrics' }) }]));
  });

  it('from "Metrics Only" to full sync no dialog opens', async () => {
    shell.loadProviderConfig.mockResolvedValue(stored({ syncMode: 'Metrics Only' }));
    renderAt('/provider/claude-code');
    await waitFor(() => expect(radio('Metrics Only').checked).toBe(true));
    fireEvent.click(radio('Transcript & Metrics'));
    await waitFor(() => expect(saved()).toHaveLength(1));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a signed-out user has no sync section', async () => {
    shell.loadConfig.mockResolvedValue({ ...signedIn, apiKey: null });
    renderAt('/provider/claude-code');
    await waitFor(() => expect(radio('All projects').disabled).toBe(false));
    expect(screen.queryByRole('radio', { name: 'Nothing' })).toBeNull();
  });

  it('"#sync-mode" highlights the section for 3 s, then drops the hash', async () => {
    renderAt('/provider/claude-code#sync-mode');
    await waitFor(() => expect(document.getElementById('sync-mode')?.className).toContain('bg-warning'));
    await waitFor(() => expect(Element.prototype.scrollIntoView).toHaveBeenCalledWith({ behavior: 'smooth', block: 'center' }));
    await waitFor(() => expect(where).toBe('/provider/claude-code'));
    expect(document.getElementById('sync-mode')!.className).not.toContain('bg-warning');
  });
});

describe('settings changes', () => {
  it('typed text is saved once typing pauses, with the last text, and no keystroke is lost', async () => {
    renderAt('/provider/claude-code');
    const field = (await screen.findByRole('textbox', { name: 'Home Directory' })) as HTMLInputElement;
    await waitFor(() => expect(field.disabled).toBe(false));
    for (const text of ['/d', '/da', '/dat', '/data']) fireEvent.change(field, { target: { value: text } });
    expect(saved()).toEqual([]);
    await waitFor(() => expect(saved()).toEqual([{ providerId: 'claude-code', config: stored({ homeDirectory: '/data' }) }]));
    expect(field.value).toBe('/data');
    // The folder checks asked about the folder before typing and the typed one, never the pieces.
    expect(shell.checkDirectoryExists.mock.calls.map(([p]) => p)).toEqual(['~/.claude', '/data']);
  });

  it('a save finishing while typing goes on does not undo the newer keystrokes', async () => {
    renderAt('/provider/claude-code');
    const field = (await screen.findByRole('textbox', { name: 'Home Directory' })) as HTMLInputElement;
    await waitFor(() => expect(field.disabled).toBe(false));
    let finish: () => void = () => {};
    shell.saveProviderConfig.mockImplementationOnce(
      ({ config }: { config: ProviderConfig }) =>
        new Promise<void>((resolve) => {
          finish = () => {
            shell.loadProviderConfig.mockResolvedValue(config);
            resolve();
          };
        }),
    );
    fireEvent.change(field, { target: { value: '/a' } });
    await waitFor(() => expect(saved()).toHaveLength(1));
    fireEvent.change(field, { target: { value: '/ab' } });
    await act(async () => finish());
    await new Promise((r) => setTimeout(r, 50));
    expect(field.value).toBe('/ab');
    await waitFor(() => expect(saved()).toHaveLength(2));
    expect(saved()[1]!.config.homeDirectory).toBe('/ab');
    expect(field.value).toBe('/ab');
  });

  it('leaving the page right after typing still saves the text', async () => {
    const view = renderAt('/provider/claude-code');
    const field = (await screen.findByRole('textbox', { name: 'Home Directory' })) as HTMLInputElement;
    await waitFor(() => expect(field.disabled).toBe(false));
    fireEvent.change(field, { target: { value: '/left' } });
    view.unmount();
    await waitFor(() => expect(saved()).toEqual([{ providerId: 'claude-code', config: stored({ homeDirectory: '/left' }) }]));
  });

  it('an emptied field shows the default as placeholder and saves the default', async () => {
    shell.loadProviderConfig.mockResolvedValue(stored({ homeDirectory: '/data' }));
    renderAt('/provider/claude-code');
    const field = (await screen.findByRole('textbox', { name: 'Home Directory' })) as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe('/data'));
    fireEvent.change(field, { target: { value: '' } });
    expect(field.value).toBe('');
    expect(field.placeholder).toBe('~/.claude');
    await waitFor(() => expect(saved()).toEqual([{ providerId: 'claude-code', config: stored() }]));
  });

  it('a change while off stays in the copy and is saved with the next switch-on', async () => {
    shell.loadProviderConfig.mockResolvedValue(stored({ enabled: false }));
    renderAt('/provider/claude-code');
    await waitFor(() => expect(toggle().disabled).toBe(false));
    expect(radio('All projects').disabled).toBe(true);
    fireEvent.change(screen.getByRole('textbox', { name: 'Home Directory' }), { target: { value: '/elsewhere' } });
    await new Promise((r) => setTimeout(r, 800));
    expect(saved()).toEqual([]);
    fireEvent.click(toggle());
    await waitFor(() => expect(saved()).toEqual([{ providerId: 'claude-code', config: stored({ homeDirectory: '/elsewhere' }) }]));
  });

  it('a chosen folder is saved; a closed chooser or a failing one changes nothing', async () => {
    renderAt('/provider/claude-code');
    await waitFor(() => expect(button('Browse...').disabled).toBe(false));
    dialog.open.mockResolvedValueOnce(null).mockRejectedValueOnce('no display').mockResolvedValueOnce('/picked');
    fireEvent.click(button('Browse...'));
    fireEvent.click(button('Browse...'));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Error opening folder picker:', 'no display'));
    expect(saved()).toEqual([]);
    fireEvent.click(button('Browse...'));
    await waitFor(() => expect(saved()).toEqual([{ providerId: 'claude-code', config: stored({ homeDirectory: '/picked' }) }]));
    expect(dialog.open).toHaveBeenCalledWith({ directory: true, multiple: false, defaultPath: '~/.claude' });
  });

  it('in browser mode the folder is typed: no picker is offered, and the page says so', async () => {
    shell.inBrowser.mockReturnValue(true);
    try {
      renderAt('/provider/claude-code');
      await screen.findByText("Type the folder's path: in browser mode there is no folder picker.");
      expect(screen.queryByRole('button', { name: 'Browse...' })).toBeNull();
      expect(screen.getByRole('textbox', { name: 'Home Directory' })).toBeTruthy();
    } finally {
      shell.inBrowser.mockReturnValue(false);
    }
  });

  it('selected projects: listed with their age, toggled by key, saved, and the watcher state read again', async () => {
    shell.loadProviderConfig.mockResolvedValue(stored({ projectSelection: 'SELECTED', selectedProjects: [] }));
    renderAt('/provider/claude-code');
    await screen.findByText('Select at least one project to watch');
    const app = (await screen.findByRole('checkbox', { name: /^app/ })) as HTMLInputElement;
    expect(screen.getByRole('checkbox', { name: /^lib/ }).closest('label')!.textContent).toContain('Unknown');
    await waitFor(() => expect(app.disabled).toBe(false));
    const polled = shell.watchers['claude-code']!.status.mock.calls.length;
    // The back end restarts the watcher with the saved selection; the page shows what it reports.
    shell.watchers['claude-code']!.status.mockResolvedValue({ is_running: true });
    fireEvent.click(app);
    await waitFor(() => expect(saved()).toEqual([{ providerId: 'claude-code', config: stored({ projectSelection: 'SELECTED', selectedProjects: ['app'] }) }]));
    await waitFor(() => expect(shell.watchers['claude-code']!.status.mock.calls.length).toBeGreaterThan(polled));
    await screen.findByText('Watching files');
    expect(shell.watchers['claude-code']!.start).not.toHaveBeenCalled();
  });
});

describe('the Enabled switch', () => {
  it('switching on saves; the back end starts the watcher and the page shows it', async () => {
    shell.loadProviderConfig.mockResolvedValue(stored({ enabled: false, homeDirectory: '' }));
    renderAt('/provider/claude-code');
    await waitFor(() => expect(toggle().disabled).toBe(false));
    shell.saveProviderConfig.mockImplementation(async ({ config }: { config: ProviderConfig }) => {
      shell.loadProviderConfig.mockResolvedValue(config);
      shell.watchers['claude-code']!.status.mockResolvedValue({ is_running: true });
    });
    fireEvent.click(toggle());
    await waitFor(() => expect(saved()).toEqual([{ providerId: 'claude-code', config: stored() }]));
    await screen.findByText('Watching files');
    expect(shell.watchers['claude-code']!.start).not.toHaveBeenCalled();
  });

  it.each([
    ['none recorded yet: Rescan is the next step', 0, true],
    ['sessions already recorded: no hint', 12, false],
  ])('switching on with %s', async (_name, count, hinted) => {
    shell.executeSql.mockResolvedValue([{ session_count: count }]);
    shell.scanHistoricalSessions.mockResolvedValue(undefined);
    shell.loadProviderConfig.mockResolvedValue(stored({ enabled: false }));
    renderAt('/provider/claude-code');
    await waitFor(() => expect(shell.executeSql).toHaveBeenCalled());
    await waitFor(() => expect(toggle().disabled).toBe(false));
    fireEvent.click(toggle());
    await waitFor(() => expect(saved()).toHaveLength(1));
    expect(screen.queryByText('Next step: Rescan') !== null).toBe(hinted);
    if (!hinted) return;
    fireEvent.click(button('Rescan now'));
    expect(shell.scanHistoricalSessions).toHaveBeenCalledWith('claude-code');
    expect(screen.queryByText('Next step: Rescan')).toBeNull();
  });

  it('switching on before the count is read: the hint follows once it is', async () => {
    let count: (rows: unknown[]) => void = () => {};
    shell.executeSql.mockReturnValue(new Promise((resolve) => (count = resolve)));
    shell.loadProviderConfig.mockResolvedValue(stored({ enabled: false }));
    renderAt('/provider/claude-code');
    await waitFor(() => expect(toggle().disabled).toBe(false));
    fireEvent.click(toggle());
    await waitFor(() => expect(saved()).toHaveLength(1));
    expect(screen.queryByText('Next step: Rescan')).toBeNull();
    count([{ session_count: 0 }]);
    await screen.findByText('Next step: Rescan');
  });

  it.each(['claude-code', 'gemini-code'])('switching %s off saves it; the back end stops the watcher', async (id) => {
    shell.watchers[id]!.status.mockResolvedValue({ is_running: true });
    shell.loadProviderConfig.mockResolvedValue(stored({ homeDirectory: '~/.x' }));
    renderAt(`/provider/${id}`);
    await screen.findByText('Watching files');
    await waitFor(() => expect(toggle().checked).toBe(true));
    shell.saveProviderConfig.mockImplementation(async ({ config }: { config: ProviderConfig }) => {
      shell.loadProviderConfig.mockResolvedValue(config);
      shell.watchers[id]!.status.mockResolvedValue({ is_running: false });
    });
    fireEvent.click(toggle());
    await waitFor(() => expect(saved()).toEqual([{ providerId: id, config: stored({ enabled: false, homeDirectory: '~/.x' }) }]));
    await screen.findByText('Not watching');
    expect(shell.watchers[id]!.stop).not.toHaveBeenCalled();
  });

  it('Gemini has a File Watching section; Resume hands its project folders', async () => {
    shell.loadProviderConfig.mockResolvedValue(stored({ homeDirectory: '~/.gemini' }));
    // The projects arrive after everything else: Resume waits for them.
    let listProjects = (_: typeof projects) => {};
    shell.scanProjects.mockReturnValue(new Promise((resolve) => (listProjects = resolve)));
    renderAt('/provider/gemini-code');
    await screen.findByRole('heading', { name: 'File Watching' });
    await waitFor(() => expect(shell.scanProjects).toHaveBeenCalled());
    expect(button('Resume Watching').disabled).toBe(true);
    listProjects(projects);
    await screen.findByText('New sessions are not recorded until watching resumes');
    await waitFor(() => expect(button('Resume Watching').disabled).toBe(false));
    fireEvent.click(button('Resume Watching'));
    await waitFor(() => expect(shell.watchers['gemini-code']!.start).toHaveBeenCalledWith(['/work/app', '/work/lib']));
  });
});

describe('data management', () => {
  it('a missing folder: the notice, and neither Rescan nor Clear & Rescan', async () => {
    shell.checkDirectoryExists.mockResolvedValue(false);
    renderAt('/provider/claude-code');
    await screen.findByText('Provider Not Installed');
    expect(button('Rescan').disabled).toBe(true);
    expect(button('Clear & Rescan').disabled).toBe(true);
    // The hint follows the stored config, which may arrive after the folder's check.
    expect(await screen.findByText('Cannot start watcher - directory does not exist')).toBeTruthy();
  });

  it.each([
    ['its chats there: Rescan is the next step', [] as string[], true],
    ['no chats folder: no hint', ['/cfg/cursor/chats'], false],
  ])('Cursor switched on with %s, in the folders the back end reads', async (_name, missing, hinted) => {
    // Nothing under the home's text: the back end reads elsewhere.
    shell.checkDirectoryExists.mockImplementation(async (path: string) => path.startsWith('/cfg') && !missing.includes(path));
    shell.loadProviderConfig.mockResolvedValue(stored({ enabled: false, homeDirectory: '~/.cursor' }));
    renderAt('/provider/cursor');
    await waitFor(() => expect(shell.checkDirectoryExists).toHaveBeenCalledWith('/cfg/cursor/chats'));
    await waitFor(() => expect(toggle().disabled).toBe(false));
    fireEvent.click(toggle());
    await waitFor(() => expect(saved()).toHaveLength(1));
    await waitFor(() => expect(screen.queryByText('Next step: Rescan') !== null).toBe(hinted));
    expect(shell.getProviderFolders).toHaveBeenCalledWith({ providerId: 'cursor', homeDirectory: '~/.cursor' });
    expect(screen.queryByText('Provider Not Installed')).toBeNull();
  });

  it("Cursor's field and missing-folder hint name the folder the back end reads, and why", async () => {
    shell.checkDirectoryExists.mockResolvedValue(false);
    shell.loadProviderConfig.mockResolvedValue(stored({ enabled: false, homeDirectory: '~/.cursor' }));
    renderAt('/provider/cursor');
    const field = (await screen.findByRole('textbox', { name: 'Home Directory' })) as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe('/cfg/cursor'));
    const alert = (await screen.findByText('Provider Not Installed')).closest('[role="alert"]') as HTMLElement;
    expect(alert.textContent).toContain('The directory /cfg/cursor does not exist');
    expect(screen.getByText(/Cursor's own rule for its configuration folder/)).toBeTruthy();
  });

  it('switching on beside a missing folder gives no "Next step: Rescan"', async () => {
    shell.checkDirectoryExists.mockResolvedValue(false);
    shell.loadProviderConfig.mockResolvedValue(stored({ enabled: false, homeDirectory: '~/.cursor' }));
    renderAt('/provider/cursor');
    await screen.findByText('Provider Not Installed');
    await waitFor(() => expect(toggle().disabled).toBe(false));
    fireEvent.click(toggle());
    await waitFor(() => expect(saved()).toHaveLength(1));
    await waitFor(() => expect(toggle().disabled).toBe(false));
    expect(screen.queryByText('Next step: Rescan')).toBeNull();
  });

  it('Rescan stays off until "complete", which makes every session list stale', async () => {
    shell.scanHistoricalSessions.mockResolvedValue([]);
    renderAt('/provider/claude-code');
    await waitFor(() => expect(button('Rescan').disabled).toBe(false));
    client.setQueryData(['local-sessions', 'claude-code'], []);
    client.setQueryData(['session-metadata', 's1'], {});
    fireEvent.click(button('Rescan'));
    await screen.findByText('Scanning...');
    emit({ phase: 'processing', current: 1, total: 4, message: 'Processing session 1 of 4...' });
    await screen.findByText('1 / 4 sessions');
    expect(screen.getByText('25%')).toBeTruthy();
    expect(button('Clear & Rescan').disabled).toBe(true);
    emit({ phase: 'complete', current: 4, total: 4, message: 'Scan complete! Found and inserted 4 sessions.' });
    await screen.findByText('Scan Complete');
    await waitFor(() => expect(button('Rescan').disabled).toBe(false));
    expect(client.getQueryState(['local-sessions', 'claude-code'])!.isInvalidated).toBe(true);
    expect(client.getQueryState(['session-metadata', 's1'])!.isInvalidated).toBe(false);
  });

  it('a failed rescan says why, on the page too, ends the spinner and gives the buttons back', async () => {
    let refuse: (why: string) => void = () => {};
    shell.scanHistoricalSessions.mockImplementation(() => new Promise((_resolve, reject) => (refuse = reject)));
    renderAt('/provider/claude-code');
    await waitFor(() => expect(button('Rescan').disabled).toBe(false));
    fireEvent.click(button('Rescan'));
    emit({ phase: 'scanning', message: 'Scanning directory: ~/.cursor' });
    await screen.findByText('Scanning Directory...');
    act(() => refuse('Cursor chats directory not found: /home/u/.cursor/chats'));
    await waitFor(() => expect(toasts()).toEqual(['Failed to start rescan: Cursor chats directory not found: /home/u/.cursor/chats']));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('Scan Failed');
    expect(alert.textContent).toContain('Cursor chats directory not found: /home/u/.cursor/chats');
    expect(screen.queryByText('Scanning Directory...')).toBeNull();
    expect(button('Rescan').disabled).toBe(false);
  });

  const reason = '/home/u/.tessaroke/sessions/claude-code/p: Permission denied (os error 13)';
  it.each([
    ['some sessions passed over', 2, undefined, '2 sessions could not be read: see the provider log'],
    ['one passed over', 1, undefined, '1 session could not be read: see the provider log'],
    ['some could not be written', undefined, 3, `3 sessions could not be written: ${reason}`],
    ['some unread and one unwritten', 2, 1,
      `2 sessions could not be read: see the provider log. 1 session could not be written: ${reason}`],
    ['every session went in', undefined, undefined, null],
  ])('"Scan Complete" when %s', async (_name, unread, unwritten, note) => {
    shell.scanHistoricalSessions.mockResolvedValue([]);
    renderAt('/provider/claude-code');
    await waitFor(() => expect(button('Rescan').disabled).toBe(false));
    fireEvent.click(button('Rescan'));
    emit({
      phase: 'complete', current: 4, total: 4, message: 'Scan complete! Found and inserted 2 sessions.', unread,
      ...(unwritten ? { unwritten, unwritten_reason: reason } : {}),
    });
    await screen.findByText('Scan Complete');
    expect(screen.getByText('Scan complete! Found and inserted 2 sessions.')).toBeTruthy();
    expect(screen.queryByText(/could not be (read|written)/)?.textContent ?? null).toBe(note);
  });

  it('Clear & Rescan asks, clears, and scans half a second later', async () => {
    shell.clearProviderSessions.mockResolvedValue('Cleared 3 sessions');
    shell.scanHistoricalSessions.mockResolvedValue([]);
    renderAt('/provider/claude-code');
    await waitFor(() => expect(button('Clear & Rescan').disabled).toBe(false));
    fireEvent.click(button('Clear & Rescan'));
    const ask = screen.getByRole('dialog', { name: 'Clear All Claude Code Sessions?' });
    expect(ask.textContent).toContain('• All calculated metrics');
    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }));
    expect(shell.clearProviderSessions).not.toHaveBeenCalled();

    fireEvent.click(button('Clear & Rescan'));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Clear & Rescan' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(shell.clearProviderSessions).toHaveBeenCalledWith('claude-code'));
    expect(shell.scanHistoricalSessions).not.toHaveBeenCalled();
    await waitFor(() => expect(shell.scanHistoricalSessions).toHaveBeenCalledWith('claude-code'));
  });

  it('a failed clear says why, scans nothing and gives the buttons back', async () => {
    shell.clearProviderSessions.mockRejectedValue('database is locked');
    renderAt('/provider/claude-code');
    await waitFor(() => expect(button('Clear & Rescan').disabled).toBe(false));
    fireEvent.click(button('Clear & Rescan'));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Clear & Rescan' }));
    await waitFor(() => expect(toasts()).toEqual(['Failed to clear sessions: database is locked']));
    expect(button('Rescan').disabled).toBe(false);
    expect(shell.scanHistoricalSessions).not.toHaveBeenCalled();
  });
});
