// What the viewer's worker answers to a request, as a plain generator the tests can run.
import { buildTimeline, contentFacts, layOut, leadingLines, StreamedRead, textRead, type TranscriptRead } from './content';
import { messagesTokenSummary } from './tokens';
import { CHARS_PER_REPLY, ITEMS_PER_REPLY, LEADING_CHARS, type ContentReply, type ContentRequest } from './content-protocol';

/** The leading lines' timeline; null when they cannot be laid out (the whole read says why). */
function leadingReply(provider: string, lines: string): ContentReply | null {
  try {
    return { kind: 'leading', items: buildTimeline(provider, lines).items };
  } catch {
    return null;
  }
}

/**
 * For the leading lines alone, their timeline. For the whole: the leading lines' timeline first
 * (when the text is longer than they are and the page has not shown its own), then the token
 * chart's summary (made from the parsed messages, before the timeline), the whole timeline in
 * pieces, the decoded text in slices, then the checks; a failure ends the replies.
 */
export function* contentReplies(
  request: ContentRequest,
  leadingChars = LEADING_CHARS,
  charsPerReply = CHARS_PER_REPLY,
): Generator<ContentReply> {
  if ('head' in request) {
    const early = leadingReply(request.provider, request.head);
    if (early) yield early;
    return;
  }
  if ('request' in request) {
    yield failed(new Error('the reply is fetched before it is read'));
    return;
  }
  if ('content' in request) {
    yield* readReplies(request, textRead(request.provider, request.content), leadingChars, charsPerReply);
    return;
  }
  const read = new StreamedRead(request.provider, request.command);
  try {
    for (const chunk of request.bytes) read.push(chunk);
  } catch (error) {
    yield failed(error);
    return;
  }
  yield* readReplies(request, read, leadingChars, charsPerReply);
}

const failed = (error: unknown): ContentReply => ({ kind: 'failed', message: error instanceof Error ? error.message : String(error) });

/** The replies to a whole request once its text has all come in `read` (see `contentReplies`). */
export function* readReplies(
  request: { provider: string; headShown?: boolean },
  read: TranscriptRead,
  leadingChars = LEADING_CHARS,
  charsPerReply = CHARS_PER_REPLY,
): Generator<ContentReply> {
  try {
    read.end();
    const leading = request.headShown ? null : leadingLines(read.content, leadingChars);
    const early = leading === null ? null : leadingReply(request.provider, leading);
    if (early) yield early;
    const parsed = read.messages();
    // The chart is drawn from its summary while the timeline is still being made and the page
    // takes its items in; the whole timeline is shown before the text, which only other tabs
    // read, comes over.
    const summary = messagesTokenSummary(parsed);
    yield { kind: 'summary', summary };
    const { items, metadata } = layOut(request.provider, parsed);
    for (let from = 0; from < items.length; from += ITEMS_PER_REPLY)
      yield { kind: 'items', items: items.slice(from, from + ITEMS_PER_REPLY) };
    yield { kind: 'timeline', metadata, summary };
    const content = read.content;
    if (read.decoded)
      for (let from = 0; from < content.length; from += charsPerReply)
        yield { kind: 'text', slice: content.slice(from, from + charsPerReply) };
    yield { kind: 'facts', ...contentFacts(content) };
  } catch (error) {
    yield failed(error);
  }
}
