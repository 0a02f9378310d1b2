import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ProviderConfig, RescanProgress } from '../../shell';

const shell = vi.hoisted(() => ({
  rescanHandlers: [] as ((p: RescanProgress) => void)[],
  onRescanProgress: vi.fn(),
  loadProviderConfig: vi.fn(),
  saveProviderConfig: vi.fn(),
  loadSetupInstructions: vi.fn(),
  checkDirectoryExists: vi.fn(),
  scanProjects: vi.fn(),
  getProviderLogs: vi.fn(),
  watchers: {},
}));
vi.mock('../../shell', () => shell);

const { useProviderConfig, useRescanProgress, useSaveProviderConfig, useSetupInstructions } = await import('./hooks');
const { useToastStore } = await import('../../stores/toastStore');

let client: QueryClient;
const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;

beforeEach(() => {
  vi.resetAllMocks();
  useToastStore.setState({ toasts: [] });
  client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  shell.rescanHandlers.length = 0;
  shell.onRescanProgress.mockImplementation(async (handler: (p: RescanProgress) => void) => {
    shell.rescanHandlers.push(handler);
    return async () => {};
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const payload = (provider: string, phase: RescanProgress['phase']): RescanProgress => ({ provider, phase, current: 1, total: 2, message: phase });

describe('provider configuration', () => {
  const config: ProviderConfig = {
    enabled: true,
    homeDirectory: '~/.codex',
    projectSelection: 'ALL',
    selectedProjects: [],
    lastScanned: null,
    syncMode: 'Nothing',
  };

  it('shows a saved configuration at once, then reads it back', async () => {
    let readBack: (c: ProviderConfig) => void = () => {};
    shell.loadProviderConfig.mockResolvedValueOnce(config).mockReturnValueOnce(new Promise((r) => (readBack = r)));
    shell.saveProviderConfig.mockResolvedValue(undefined);
    const { result } = renderHook(() => ({ read: useProviderConfig('codex'), save: useSaveProviderConfig() }), { wrapper });
    await waitFor(() => expect(result.current.read.data).toEqual(config));
    const changed = { ...config, syncMode: 'Metrics Only' as const };
    await act(() => result.current.save.mutateAsync({ providerId: 'codex', config: changed }));
    expect(result.current.read.data).toEqual(changed);
    expect(shell.loadProviderConfig).toHaveBeenCalledTimes(2);
    act(() => readBack({ ...changed, lastScanned: 'now' }));
    await waitFor(() => expect(result.current.read.data?.lastScanned).toBe('now'));
  });

  it('a failed save leaves the cache as it was', async () => {
    shell.loadProviderConfig.mockResolvedValue(config);
    shell.saveProviderConfig.mockRejectedValue('disk full');
    const { result } = renderHook(() => ({ read: useProviderConfig('codex'), save: useSaveProviderConfig() }), { wrapper });
    await waitFor(() => expect(result.current.read.data).toEqual(config));
    await act(() => result.current.save.mutateAsync({ providerId: 'codex', config: { ...config, enabled: false } }).catch(() => {}));
    expect(result.current.read.data).toEqual(config);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['Failed to save the provider settings: disk full']);
  });
});

it('a missing setup guide is null with one console line, never an error', async () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  shell.loadSetupInstructions.mockRejectedValue('Setup instructions not found: cursor.md');
  const { result } = renderHook(() => useSetupInstructions('cursor', 'cursor.md'), { wrapper });
  await waitFor(() => expect(result.current.isSuccess).toBe(true));
  expect(result.current.data).toBeNull();
  expect(error).toHaveBeenCalledExactlyOnceWith('Failed to load setup instructions for cursor:', 'Setup instructions not found: cursor.md');
});

describe('rescan progress', () => {
  it('ignores other providers and clears "complete" 3 s later', async () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useRescanProgress('codex'), { wrapper });
    await act(async () => {});
    const send = (p: RescanProgress) => act(() => shell.rescanHandlers.forEach((h) => h(p)));
    send(payload('cursor', 'scanning'));
    expect(result.current.progress).toBeNull();
    send(payload('codex', 'scanning'));
    expect(result.current.progress?.phase).toBe('scanning');
    send(payload('codex', 'complete'));
    act(() => vi.advanceTimersByTime(1000));
    send(payload('codex', 'starting'));
    act(() => vi.advanceTimersByTime(2000));
    // The clear comes even though another payload arrived meanwhile.
    expect(result.current.progress).toBeNull();
  });
});
