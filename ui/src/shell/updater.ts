// The shell's self-update module: check the configured endpoint for a newer release, then
// download, verify and install it, with progress reported as it arrives.
import { invoke } from './core';
import { listen } from './event';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

type WireEvent = { event: 'Started'; data: { contentLength: number | null } } | Exclude<DownloadEvent, { event: 'Started' }>;

// Progress travels as events and the reply on its own way, so the last event can come after
// the reply; it was sent before the reply, so a short wait is enough and never blocks for long.
const kLastEventWaitMs = 2000;
let nextProgressId = 1;

function toDownloadEvent(wire: WireEvent): DownloadEvent {
  if (wire.event !== 'Started') return wire;
  const { contentLength } = wire.data;
  return { event: 'Started', data: contentLength === null ? {} : { contentLength } };
}

async function withProgress(
  command: string,
  rid: number,
  onEvent: ((event: DownloadEvent) => void) | undefined,
): Promise<void> {
  const progressEvent = `updater-progress-${nextProgressId++}-${Math.random().toString(36).slice(2)}`;
  let finished = false;
  let onFinished: () => void = () => {};
  const lastEvent = new Promise<void>((resolve) => (onFinished = resolve));
  const unlisten = await listen<WireEvent>(progressEvent, ({ payload }) => {
    if (finished) return;
    if (payload.event === 'Finished') {
      finished = true;
      onFinished();
    }
    onEvent?.(toDownloadEvent(payload));
  });
  try {
    await invoke<null>(command, { rid, progressEvent });
    await Promise.race([lastEvent, new Promise((resolve) => setTimeout(resolve, kLastEventWaitMs))]);
  } finally {
    await unlisten().catch((error: unknown) => console.error('Unlisten of update progress failed:', error));
  }
}

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | undefined;
  readonly body: string | undefined;
  readonly rawJson: Record<string, unknown>;

  constructor(metadata: UpdateMetadata) {
    this.rid = metadata.rid;
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date ?? undefined;
    this.body = metadata.body ?? undefined;
    this.rawJson = metadata.rawJson;
  }

  /** Fetches and verifies the package; nothing is installed yet. */
  download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return withProgress('plugin:updater|download', this.rid, onEvent);
  }

  /** Puts a downloaded package in place of the application. */
  async install(): Promise<void> {
    await invoke<null>('plugin:updater|install', { rid: this.rid });
  }

  /** Fetches, verifies and installs in one step; a package that fails its signature check is never installed. */
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return withProgress('plugin:updater|download_and_install', this.rid, onEvent);
  }
}

/** The newer release the configured endpoint offers, or null when there is none. */
export async function check(): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>('plugin:updater|check');
  return metadata ? new Update(metadata) : null;
}
