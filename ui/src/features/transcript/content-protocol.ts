// The messages between the page and the viewer's worker.
import type { CommandRequest } from '../../shell';
import type { Checked } from './content';
import type { TokenSummary } from './tokens';
import type { DisplayItem, Timeline } from './types';

/** The start shown first: about this many characters of lines (bytes, when asked of the back end). */
export const LEADING_CHARS = 256 * 1024;
// Each is taken in by the page in one task: a slice of large items must stay short to copy in.
export const ITEMS_PER_REPLY = 250;
/** The decoded text comes back in slices of this many characters, for the same reason. */
export const CHARS_PER_REPLY = 1 << 20;

/**
 * The transcript's text, the back end's reply as undecoded JSON bytes (a JSON string), or the
 * request the worker sends for that reply itself.
 */
export type WholeRequest = { provider: string; command: string; headShown?: boolean } & (
  | { content: string }
  | { bytes: Uint8Array[] }
  | { request: CommandRequest }
);
/** The leading lines alone, read ahead of the whole: answered with their timeline only. */
export type HeadRequest = { provider: string; command: string; head: string };
export type ContentRequest = WholeRequest | HeadRequest;

export type ContentReply =
  | { kind: 'leading'; items: Timeline['items'] }
  | { kind: 'items'; items: DisplayItem[] }
  /** A slice of the text, when the worker decoded it. */
  | { kind: 'text'; slice: string }
  /** The token chart's summary, made as soon as the whole timeline is: before its items. */
  | { kind: 'summary'; summary: TokenSummary }
  /** The timeline is whole; its token chart's summary comes with it. */
  | { kind: 'timeline'; metadata: Timeline['metadata']; summary: TokenSummary }
  | { kind: 'facts'; checked: Checked; hasTodos: boolean }
  | { kind: 'failed'; message: string }
  /** The worker's own request had no good reply: the page asks again and says what went wrong. */
  | { kind: 'unfetched' };
