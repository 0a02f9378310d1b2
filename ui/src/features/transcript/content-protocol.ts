// The messages between the page and the viewer's worker.
import type { Checked } from './content';
import type { DisplayItem, Timeline } from './types';

/** The start shown first: about this many characters of lines. */
export const LEADING_CHARS = 256 * 1024;
export const ITEMS_PER_REPLY = 1_000;

/** The transcript's text, or the back end's reply as undecoded JSON bytes (a JSON string). */
export type ContentRequest = { provider: string; command: string } & ({ content: string } | { bytes: Uint8Array[] });

export type ContentReply =
  | { kind: 'leading'; items: Timeline['items'] }
  | { kind: 'items'; items: DisplayItem[] }
  /** The timeline is whole; `content` is the text when the worker decoded it. */
  | { kind: 'timeline'; metadata: Timeline['metadata']; content?: string }
  | { kind: 'facts'; checked: Checked; hasTodos: boolean }
  | { kind: 'failed'; message: string };
