// One update state for the whole window: the header offers the update, the settings page runs it.
// Every step is recorded in the back end's "updater" log.
import { create } from 'zustand';
import { checkForUpdate, getUpdateHost, getVersion, logUpdaterEvent, relaunch, type LogLevel, type Update } from '../shell';

const UP_TO_DATE_SHOWN_MS = 3_000;
const PROGRESS_RECORD_EVERY = 10;

interface UpdaterState {
  isChecking: boolean;
  isDownloading: boolean;
  isInstalling: boolean;
  hasUpdate: boolean;
  currentVersion: string | null;
  latestVersion: string | null;
  error: string | null;
  downloadProgress: number;
  isUpToDate: boolean;
  pendingUpdate: Update | null;
  loadVersion: () => Promise<void>;
  /** `asked`: the user pressed the button; a check at start says nothing when the server is out of reach. */
  checkForUpdates: (options?: { asked?: boolean }) => Promise<void>;
  downloadAndInstall: () => Promise<void>;
}

async function record(level: LogLevel, message: string, details: unknown = null): Promise<void> {
  try {
    await logUpdaterEvent({ level, message, details });
  } catch (error) {
    console.error('Failed to log updater event:', error);
  }
}

export function errorDetails(error: unknown): { message: string; stack: string | undefined; type: string } {
  if (error instanceof Error) return { message: error.message, stack: error.stack, type: error.constructor.name };
  return { message: String(error), stack: undefined, type: typeof error };
}

/**
 * The release target the web view's platform and user agent name, for the check record, at the
 * host the back end's check asks (null when it names none).
 */
export function updateTarget(platform: string, userAgent: string, host: string | null) {
  const p = platform.toLowerCase();
  const arch = /x64|x86_64/.test(userAgent) ? 'x86_64' : /aarch64|arm64/.test(userAgent) ? 'aarch64' : 'x86_64';
  const target = /mac|darwin/.test(p)
    ? 'darwin-universal'
    : p.includes('linux')
      ? `linux-${arch}`
      : p.includes('win')
        ? `windows-${arch}`
        : 'unknown';
  return { platform: p, arch, target, endpoint: host === null ? null : `${host}/desktop/${target}/latest.json` };
}

const messageOr = (error: unknown, fallback: string) => errorDetails(error).message || fallback;

// The back end's words when no answer came from the update server at all (no network, no name).
const UNREACHABLE = 'could not reach the update endpoint';

/** A failed check in the user's words, or null where a check nobody asked for should stay quiet. */
export function checkFailureText(error: unknown, asked: boolean): string | null {
  const message = errorDetails(error).message;
  const unreachable = message.startsWith(UNREACHABLE);
  if (unreachable && !asked) return null;
  return `Could not check for updates: ${unreachable ? 'no connection to the update server' : message || 'unknown error'}`;
}

export const useUpdater = create<UpdaterState>()((set, get) => ({
  isChecking: false,
  isDownloading: false,
  isInstalling: false,
  hasUpdate: false,
  currentVersion: null,
  latestVersion: null,
  error: null,
  downloadProgress: 0,
  isUpToDate: false,
  pendingUpdate: null,

  loadVersion: async () => {
    try {
      const version = await getVersion();
      set({ currentVersion: version });
      void record('INFO', `App version loaded: ${version}`);
    } catch (error) {
      await record('ERROR', 'Failed to get app version', { error: errorDetails(error).message });
    }
  },

  checkForUpdates: async ({ asked = false } = {}) => {
    set({ isChecking: true, error: null });
    try {
      const host = await getUpdateHost().catch(() => null);
      await record('INFO', 'Checking for updates', updateTarget(navigator.platform, navigator.userAgent, host));
      const update = await checkForUpdate();
      if (update) {
        await record('INFO', 'Update available', { currentVersion: update.currentVersion, latestVersion: update.version });
        set({
          isChecking: false,
          hasUpdate: true,
          currentVersion: update.currentVersion,
          latestVersion: update.version,
          pendingUpdate: update,
        });
      } else {
        await record('INFO', 'No update available - app is up to date');
        set({ isUpToDate: true, isChecking: false, hasUpdate: false, error: null });
        setTimeout(() => set({ isUpToDate: false }), UP_TO_DATE_SHOWN_MS);
      }
    } catch (error) {
      await record('ERROR', 'Failed to check for updates', errorDetails(error));
      set({ isChecking: false, error: checkFailureText(error, asked) });
    }
  },

  downloadAndInstall: async () => {
    const update = get().pendingUpdate;
    if (!update) {
      await record('ERROR', 'Cannot download and install: No update available');
      set({ error: 'No update available' });
      return;
    }
    let chunks = 0;
    let bytes = 0;
    try {
      await record('INFO', 'Starting download and install', { version: update.version });
      set({ isDownloading: true, error: null, downloadProgress: 0 });
      await record('INFO', 'Calling downloadAndInstall on update instance');
      await update.downloadAndInstall((event) => {
        switch (event.event) {
          case 'Started':
            void record('INFO', 'Download started', { contentLength: event.data.contentLength });
            set({ isDownloading: true });
            break;
          case 'Progress':
            chunks += 1;
            bytes += event.data.chunkLength;
            if (chunks % PROGRESS_RECORD_EVERY === 0)
              void record('INFO', `Download progress: ${chunks} chunks, ${bytes} bytes`);
            set({ downloadProgress: 50 });
            break;
          case 'Finished':
            void record('INFO', 'Download finished, starting installation', { totalDownloaded: bytes, chunkCount: chunks });
            set({ isDownloading: false, isInstalling: true, downloadProgress: 100 });
            break;
        }
      });
      await record('INFO', 'downloadAndInstall completed successfully');
      await record('INFO', 'Installation complete, preparing to relaunch app', { version: update.version, totalDownloaded: bytes });
      set({ isInstalling: false });
      await record('INFO', 'Calling relaunch to restart the app');
      try {
        await relaunch();
      } catch (error) {
        const details = errorDetails(error);
        await record('ERROR', 'Relaunch failed with error', {
          ...details,
          errorCode: (error as { code?: unknown } | null)?.code,
          errorName: error instanceof Error ? error.name : undefined,
        });
        throw error;
      }
      await record('WARN', 'Relaunch returned without error but app is still running');
    } catch (error) {
      await record('ERROR', 'Failed to download and install update', { ...errorDetails(error), version: update.version });
      set({ isDownloading: false, isInstalling: false, error: messageOr(error, 'Failed to download and install update') });
    }
  },
}));
