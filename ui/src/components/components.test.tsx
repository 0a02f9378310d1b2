import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const shell = {
  executeSql: vi.fn(),
  loadProviderConfig: vi.fn(),
  quickRateSession: vi.fn(),
  openUrl: vi.fn(),
};
vi.mock('../shell', () => shell);

const { QuickRating, ratingLook } = await import('./QuickRating');
const { useQuickRate } = await import('./useQuickRate');
const { requeueSession } = await import('./sessions/requeue');
const { REQUEUE_SESSION_SQL } = await import('../lib/sql');
const { useToastStore } = await import('../stores/toastStore');

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('QuickRating', () => {
  it.each([
    ['thumbs_up', 'Thumbs Up'],
    ['meh', 'Meh / So-So'],
    ['thumbs_down', 'Thumbs Down'],
    ['great', 'Not Rated'],
    [null, 'Not Rated'],
  ])('%s reads %s', (rating, label) => expect(ratingLook(rating).label).toBe(label));

  it('opens the three choices in order, rates and closes; clicks never reach the card under it', () => {
    const onRate = vi.fn();
    const onCard = vi.fn();
    render(
      <div onClick={onCard}>
        <QuickRating rating={null} onRate={onRate} />
      </div>,
    );
    fireEvent.click(screen.getByRole('button', { name: /Click to rate/ }));
    expect(screen.getAllByRole('menuitem').map((b) => b.getAttribute('title'))).toEqual(['Thumbs Down', 'Meh / So-So', 'Thumbs Up']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Meh / So-So' }));
    expect(onRate).toHaveBeenCalledWith('meh');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(onCard).not.toHaveBeenCalled();
  });

  it('closes on Escape, and on a press outside only after its first 100 ms', () => {
    vi.useFakeTimers();
    render(<QuickRating rating="thumbs_up" onRate={vi.fn()} />);
    const control = screen.getByRole('button', { name: /Click to rate/ });
    fireEvent.click(control);
    fireEvent.mouseDown(document.body);
    expect(screen.getByRole('menu')).toBeTruthy();
    act(() => vi.advanceTimersByTime(100));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(control);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('without a rate action, or disabled, it shows the label as its tooltip and does not open', () => {
    render(<QuickRating rating="thumbs_down" disabled onRate={vi.fn()} />);
    const control = screen.getByTitle('Thumbs Down');
    fireEvent.click(control);
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('useQuickRate', () => {
  function wrapper(client: QueryClient) {
    return ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  }

  it('saves, then marks every session query stale; a failure is rejected for the caller', async () => {
    const client = new QueryClient();
    const spy = vi.spyOn(client, 'invalidateQueries');
    const { result } = renderHook(() => useQuickRate(), { wrapper: wrapper(client) });
    shell.quickRateSession.mockResolvedValueOnce(undefined);
    await result.current('s1', 'thumbs_up');
    expect(shell.quickRateSession).toHaveBeenCalledWith({ sessionId: 's1', rating: 'thumbs_up' });
    expect(spy.mock.calls.map(([filters]) => filters?.queryKey)).toEqual([['sessions'], ['session'], ['local-sessions'], ['session-metadata']]);

    spy.mockClear();
    shell.quickRateSession.mockRejectedValueOnce('Failed to save rating: locked');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(result.current('s1', 'meh')).rejects.toBe('Failed to save rating: locked');
    expect(spy).not.toHaveBeenCalled();
  });
});

describe('requeueSession', () => {
  const navigate = vi.fn();
  beforeEach(() => {
    navigate.mockReset();
    shell.executeSql.mockReset();
    shell.loadProviderConfig.mockReset();
    useToastStore.setState({ toasts: [] });
  });
  const toasts = () => useToastStore.getState().toasts.map((t) => [t.type, t.message]);

  it('signed out: stays, points to the sign-in on Settings and touches nothing', async () => {
    expect(await requeueSession('s1', { signedIn: false, navigate })).toBe('signed-out');
    expect(navigate).not.toHaveBeenCalled();
    expect(shell.executeSql).not.toHaveBeenCalled();
    const [toast] = useToastStore.getState().toasts;
    expect([toast?.type, toast?.message, toast?.link?.to]).toEqual(['warning', 'Sign in to upload sessions', '/settings']);
  });

  it('a provider that syncs nothing opens its sync-mode section and writes nothing', async () => {
    shell.executeSql.mockResolvedValueOnce([{ provider: 'codex' }]);
    shell.loadProviderConfig.mockResolvedValueOnce({ syncMode: 'Nothing' });
    expect(await requeueSession('s1', { signedIn: true, navigate })).toBe('sync-off');
    expect(navigate).toHaveBeenCalledWith('/provider/codex#sync-mode');
    expect(shell.executeSql).toHaveBeenCalledTimes(1);
    expect(toasts()).toEqual([]);
  });

  it('clears the failure with the session id as a parameter and says so', async () => {
    shell.executeSql.mockResolvedValueOnce([{ provider: 'claude-code' }]).mockResolvedValueOnce([]);
    shell.loadProviderConfig.mockResolvedValueOnce({ syncMode: 'Metrics Only' });
    expect(await requeueSession("x'; DROP TABLE agent_sessions; --", { signedIn: true, navigate })).toBe('queued');
    expect(shell.executeSql).toHaveBeenLastCalledWith(REQUEUE_SESSION_SQL, ["x'; DROP TABLE agent_sessions; --"]);
    expect(toasts()).toEqual([['success', 'Session queued for upload. Check the Upload Queue page for status.']]);
  });

  it('a screen with its own texts announces the sync, then words the outcome its way', async () => {
    const texts = { start: 'Syncing session...', queued: 'Session queued for upload', failed: (e: string) => `Failed to sync: ${e}` };
    shell.executeSql.mockResolvedValueOnce([{ provider: 'gemini' }]).mockResolvedValueOnce([]);
    shell.loadProviderConfig.mockResolvedValueOnce({ syncMode: 'Metrics Only' });
    await requeueSession('s1', { signedIn: true, navigate, texts });
    shell.executeSql.mockResolvedValueOnce([{ provider: 'gemini' }]).mockRejectedValueOnce('disk I/O error');
    shell.loadProviderConfig.mockResolvedValueOnce({ syncMode: 'Metrics Only' });
    await requeueSession('s1', { signedIn: true, navigate, texts });
    expect(toasts()).toEqual([
      ['info', 'Syncing session...'],
      ['success', 'Session queued for upload'],
      ['info', 'Syncing session...'],
      ['error', 'Failed to sync: disk I/O error'],
    ]);
  });

  it.each<[string, () => void, string]>([
    ['no row', () => shell.executeSql.mockResolvedValueOnce([]), 'Session not found'],
    ['a failing read', () => shell.executeSql.mockRejectedValueOnce('database is locked'), 'Failed to queue session: database is locked'],
    [
      'a failing configuration',
      () => {
        shell.executeSql.mockResolvedValueOnce([{ provider: 'cursor' }]);
        shell.loadProviderConfig.mockRejectedValueOnce(new Error('bad config'));
      },
      'Failed to queue session: bad config',
    ],
  ])('%s gives an error toast', async (_name, arrange, message) => {
    arrange();
    await requeueSession('s1', { signedIn: true, navigate });
    expect(toasts()).toEqual([['error', message]]);
  });
});
