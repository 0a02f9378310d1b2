// Reads a transcript in the viewer's worker where the page can start one, in the page otherwise;
// both give the same result (the same functions make it).
import type { CommandRequest } from '../../shell';
import { readContent, type SessionContent } from './content';
import type { ContentReply, ContentRequest } from './content-protocol';
import { keepTokenSummary, type TokenSummary } from './tokens';
import type { DisplayItem, Timeline } from './types';

/** What the worker is given: the text, the reply's undecoded bytes, or the request to fetch them with. */
export type ContentSource = { content: string } | { bytes: Uint8Array[] } | { request: CommandRequest };

/** Hears the timeline before the read is over: the leading lines' (`partial`), then the whole. */
export type OnTimeline = (timeline: Timeline, partial: boolean) => void;
/** Hears the token chart's summary of the whole timeline, before its items have all come. */
export type OnSummary = (summary: TokenSummary) => void;

export function startContentWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  try {
    return new Worker(new URL('./content.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
}

/**
 * Reads `source` in `worker` (started early, so its start overlaps the fetch); the worker is
 * ended when the read is over or `signal` aborts. `head`, the leading lines read ahead of the
 * whole, is laid out first when it comes before the whole; `onSummary` hears the token chart's
 * summary before the whole timeline is in. A worker that cannot run leaves the reading to the
 * page, with the text `fallback` gives.
 */
export function readInWorker(
  worker: Worker,
  provider: string,
  command: string,
  source: ContentSource | Promise<ContentSource>,
  fallback: () => Promise<string>,
  onTimeline?: OnTimeline,
  signal?: AbortSignal,
  head?: Promise<string | null>,
  onSummary?: OnSummary,
): Promise<SessionContent> {
  return new Promise<SessionContent>((resolve, reject) => {
    const items: DisplayItem[] = [];
    let timeline: Timeline | null = null;
    const slices: string[] = [];
    let over = false;
    // What was sent: the head only while the whole has not been.
    let whole: ContentSource | null = null;
    let headShown = false;
    const finish = () => {
      over = true;
      worker.terminate();
      signal?.removeEventListener('abort', abort);
    };
    const abort = () => {
      finish();
      reject(signal?.reason ?? new Error('aborted'));
    };
    if (signal?.aborted) return abort();
    signal?.addEventListener('abort', abort, { once: true });
    worker.onmessage = (event: MessageEvent<ContentReply>) => {
      const reply = event.data;
      // A start laid out after the whole has begun to come is not shown: it would hide the rest.
      if (reply.kind === 'leading') {
        if (items.length === 0 && timeline === null) onTimeline?.({ items: reply.items, metadata: { totalMessages: 0, groupedPairs: 0, provider } }, true);
      } else if (reply.kind === 'summary') onSummary?.(reply.summary);
      else if (reply.kind === 'items') for (const item of reply.items) items.push(item);
      else if (reply.kind === 'text') slices.push(reply.slice);
      else if (reply.kind === 'timeline') {
        timeline = { items, metadata: reply.metadata };
        keepTokenSummary(items, reply.summary);
        onTimeline?.(timeline, false);
      } else if (reply.kind === 'facts') {
        finish();
        // Added up, not joined: the sum stays a chain of the slices until something reads it
        // (another tab), where one join of a large text was a long task of the load.
        const content = whole && 'content' in whole ? whole.content : slices.reduce((text, slice) => text + slice, '');
        resolve({ timeline: timeline!, content, checked: reply.checked, hasTodos: reply.hasTodos });
      } else if (reply.kind === 'unfetched') readInPage();
      else {
        finish();
        reject(new Error(reply.message));
      }
    };
    const readInPage = () => {
      finish();
      fallback()
        .then((text) => resolve(readContent(provider, text)))
        .catch((error: unknown) => reject(error instanceof Error ? error : new Error(String(error))));
    };
    worker.onerror = (event) => {
      event.preventDefault();
      if (!over) readInPage();
    };
    head
      ?.then((text) => {
        // Still worth showing while the worker fetches the whole itself.
        if (over || !text || (whole && !('request' in whole)) || items.length > 0 || timeline !== null) return;
        headShown = true;
        const request: ContentRequest = { provider, command, head: text };
        worker.postMessage(request);
      })
      // A start that cannot be read is not shown: the whole says what is wrong.
      .catch(() => {});
    Promise.resolve(source).then(
      (read) => {
        if (over) return;
        whole = read;
        const request: ContentRequest = { provider, command, headShown, ...read };
        // Each piece's memory moves to the worker instead of being copied.
        const buffers = 'bytes' in read ? [...new Set(read.bytes.map((chunk) => chunk.buffer as ArrayBuffer))] : [];
        worker.postMessage(request, buffers);
      },
      (error: unknown) => {
        if (over) return;
        finish();
        reject(error);
      },
    );
  });
}
