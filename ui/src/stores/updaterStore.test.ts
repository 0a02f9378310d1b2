import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DownloadEvent } from '../shell';

const shell = vi.hoisted(() => ({
  logUpdaterEvent: vi.fn(),
  checkForUpdate: vi.fn(),
  getUpdateHost: vi.fn(),
  getVersion: vi.fn(),
  relaunch: vi.fn(),
}));
vi.mock('../shell', () => shell);

const { useUpdater, updateTarget } = await import('./updaterStore');

const initial = useUpdater.getState();
const records = () => shell.logUpdaterEvent.mock.calls.map(([r]) => `${r.level} ${r.message}`);

function fakeUpdate(events: DownloadEvent[], fail?: unknown) {
  const progress: number[] = [];
  return {
    progress,
    update: {
      currentVersion: '0.1.45',
      version: '0.2.0',
      downloadAndInstall: vi.fn(async (onEvent: (e: DownloadEvent) => void) => {
        for (const event of events) {
          onEvent(event);
          progress.push(useUpdater.getState().downloadProgress);
        }
        if (fail !== undefined) throw fail;
      }),
    },
  };
}

beforeEach(() => {
  useUpdater.setState(initial, true);
  for (const fn of Object.values(shell)) fn.mockReset();
  shell.logUpdaterEvent.mockResolvedValue(undefined);
  shell.relaunch.mockResolvedValue(undefined);
  shell.getUpdateHost.mockResolvedValue('https://updates.example.com');
});
afterEach(() => vi.useRealTimers());

describe('checking for updates', () => {
  const offline = "could not reach the update endpoint: Couldn't resolve host name";
  it.each([
    ['at start, out of reach: quiet', false, offline, null],
    ['asked, out of reach: in words', true, offline, 'Could not check for updates: no connection to the update server'],
    ['at start, a bad manifest: shown', false, 'the release manifest is larger than 1 MiB', 'Could not check for updates: the release manifest is larger than 1 MiB'],
  ])('%s', async (_name, asked, failure, shown) => {
    shell.checkForUpdate.mockRejectedValue(failure);
    await useUpdater.getState().checkForUpdates({ asked });
    expect(useUpdater.getState()).toMatchObject({ isChecking: false, error: shown });
    // Quiet or not, the failure is in the updater log.
    expect(shell.logUpdaterEvent.mock.calls.at(-1)![0]).toMatchObject({ level: 'ERROR', details: { message: failure } });
  });

  it('holds a found release and records it', async () => {
    const { update } = fakeUpdate([]);
    shell.checkForUpdate.mockResolvedValue(update);
    await useUpdater.getState().checkForUpdates();
    expect(useUpdater.getState()).toMatchObject({ hasUpdate: true, isChecking: false, latestVersion: '0.2.0', currentVersion: '0.1.45' });
    expect(records()).toEqual(['INFO Checking for updates', 'INFO Update available']);
    // The record names the host the back end's check asks.
    expect(shell.logUpdaterEvent.mock.calls[0]![0].details.endpoint).toMatch(/^https:\/\/updates\.example\.com\/desktop\//);
    expect(shell.logUpdaterEvent.mock.calls[1]![0].details).toEqual({ currentVersion: '0.1.45', latestVersion: '0.2.0' });
  });

  it('shows "up to date" for 3 s', async () => {
    vi.useFakeTimers();
    shell.checkForUpdate.mockResolvedValue(null);
    await useUpdater.getState().checkForUpdates();
    expect(useUpdater.getState()).toMatchObject({ isUpToDate: true, hasUpdate: false, error: null });
    vi.advanceTimersByTime(3000);
    expect(useUpdater.getState().isUpToDate).toBe(false);
    expect(records()).toEqual(['INFO Checking for updates', 'INFO No update available - app is up to date']);
  });

  it('keeps the failure and goes on when the log command fails too', async () => {
    const console = vi.spyOn(globalThis.console, 'error').mockImplementation(() => {});
    shell.logUpdaterEvent.mockRejectedValue('log down');
    shell.checkForUpdate.mockRejectedValue(new TypeError('network unreachable'));
    await useUpdater.getState().checkForUpdates({ asked: true });
    expect(useUpdater.getState()).toMatchObject({
      isChecking: false,
      error: 'Could not check for updates: network unreachable',
      hasUpdate: false,
    });
    expect(shell.logUpdaterEvent.mock.calls[1]![0]).toMatchObject({
      level: 'ERROR',
      message: 'Failed to check for updates',
      details: { message: 'network unreachable', type: 'TypeError' },
    });
    expect(console).toHaveBeenCalledWith('Failed to log updater event:', 'log down');
  });

  it.each([
    ['MacIntel', 'Mozilla/5.0 (Macintosh)', 'darwin-universal'],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', 'linux-x86_64'],
    ['Linux aarch64', 'Mozilla/5.0 (X11; Linux aarch64)', 'linux-aarch64'],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows-x86_64'],
    ['', '', 'unknown'],
  ])('platform %j names the target %s', (platform, agent, target) => {
    const details = updateTarget(platform, agent, 'https://updates.example.com');
    expect(details.target).toBe(target);
    expect(details.endpoint).toBe(`https://updates.example.com/desktop/${target}/latest.json`);
  });
});

describe('download and install', () => {
  it('without a pending update sets "No update available" and downloads nothing', async () => {
    await useUpdater.getState().downloadAndInstall();
    expect(useUpdater.getState().error).toBe('No update available');
    expect(records()).toEqual(['ERROR Cannot download and install: No update available']);
  });

  it('records every 10th chunk, shows 50 % until finished, then restarts', async () => {
    const chunks: DownloadEvent[] = Array.from({ length: 25 }, () => ({ event: 'Progress', data: { chunkLength: 100 } }));
    const { update, progress } = fakeUpdate([{ event: 'Started', data: { contentLength: 2500 } }, ...chunks, { event: 'Finished' }]);
    useUpdater.setState({ pendingUpdate: update as never, hasUpdate: true });
    await useUpdater.getState().downloadAndInstall();
    expect(progress[0]).toBe(0);
    expect(new Set(progress.slice(1, 26))).toEqual(new Set([50]));
    expect(progress[26]).toBe(100);
    expect(records().filter((r) => r.includes('Download progress'))).toEqual([
      'INFO Download progress: 10 chunks, 1000 bytes',
      'INFO Download progress: 20 chunks, 2000 bytes',
    ]);
    expect(records().at(-1)).toBe('WARN Relaunch returned without error but app is still running');
    expect(shell.relaunch).toHaveBeenCalledOnce();
    expect(useUpdater.getState()).toMatchObject({ isDownloading: false, isInstalling: false, error: null });
  });

  it('a bad signature keeps the update on offer with the error', async () => {
    const { update } = fakeUpdate([{ event: 'Started', data: {} }], 'signature verification failed');
    useUpdater.setState({ pendingUpdate: update as never, hasUpdate: true });
    await useUpdater.getState().downloadAndInstall();
    expect(useUpdater.getState()).toMatchObject({ hasUpdate: true, isDownloading: false, error: 'signature verification failed' });
    expect(shell.logUpdaterEvent.mock.calls.at(-1)![0]).toMatchObject({
      level: 'ERROR',
      message: 'Failed to download and install update',
      details: { message: 'signature verification failed', type: 'string', version: '0.2.0' },
    });
    expect(shell.relaunch).not.toHaveBeenCalled();
  });

  it('a failed restart writes both error records', async () => {
    const { update } = fakeUpdate([{ event: 'Finished' }]);
    useUpdater.setState({ pendingUpdate: update as never, hasUpdate: true });
    shell.relaunch.mockRejectedValue(new Error('exec failed'));
    await useUpdater.getState().downloadAndInstall();
    expect(records().slice(-2)).toEqual(['ERROR Relaunch failed with error', 'ERROR Failed to download and install update']);
    expect(useUpdater.getState().error).toBe('exec failed');
  });
});
