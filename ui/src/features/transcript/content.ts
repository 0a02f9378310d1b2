// What the viewer makes of a transcript's text: its timeline, the validation of its lines and
// whether it holds to-do lists. Plain functions, so the page and the viewer's worker share them.
import { parserRegistry } from '../../analytics/parser/registry';
import { SessionReader } from '../../analytics/parser/base-parser';
import type { TranscriptMessage } from '../../analytics/parser/types';
import { ReplyLines } from '../../lib/reply-bytes';
import { validateCanonicalJsonl, type FileResult } from '../../analytics/validator/validate';
import { errorText } from '../../lib/errors';
import { showsTodosTab } from '../../lib/todos/lists';
import { timelineProcessorRegistry } from './timeline';
import type { DisplayMessage, Timeline } from './types';

export interface Checked {
  result: FileResult | null;
  error: string | null;
}

/** Everything the viewer keeps of one read of a transcript. */
export interface SessionContent {
  timeline: Timeline;
  content: string;
  checked: Checked;
  /** The transcript holds to-do lists (the Todos tab shows them). */
  hasTodos: boolean;
}

const VALIDATE_OPTIONS = { skipInvalidJSON: false, includeWarnings: true } as const;

export function checkContent(content: string): Checked {
  try {
    return { result: validateCanonicalJsonl(content, VALIDATE_OPTIONS), error: null };
  } catch (error) {
    console.error('Validation failed:', error);
    return { result: null, error: errorText(error) };
  }
}

function parserOf(provider: string) {
  const parser = parserRegistry.getParser(provider);
  if (!parser) throw new Error(`No parser found for provider: ${provider}`);
  return parser;
}

/** The parsed messages of the text; throws for a provider without a parser. */
export function parseTranscript(provider: string, content: string): TranscriptMessage[] {
  const parser = parserOf(provider);
  // A transcript file is created before its first line lands: nothing to show yet, not a failure.
  return content.trim() === '' ? [] : parser.parseSession(content).messages;
}

/** A transcript's text and messages, however they were had. */
export interface TranscriptRead {
  /** Throws when there is no text to read (a malformed reply). */
  end(): void;
  readonly content: string;
  /** The text was decoded here, not handed over as text. */
  readonly decoded: boolean;
  /** `parseTranscript` of the text. */
  messages(): TranscriptMessage[];
}

/** The read of a text handed over whole. */
export function textRead(provider: string, content: string): TranscriptRead {
  return { end() {}, content, decoded: false, messages: () => parseTranscript(provider, content) };
}

/**
 * A transcript read from the back end's reply (a JSON string) as its bytes come: each line is
 * decoded and parsed while the rest is still on its way. The same text, messages and failures,
 * in the same order, as decoding the whole reply and then parsing it.
 */
export class StreamedRead implements TranscriptRead {
  readonly decoded = true;
  private lines: string[] = [];
  /** Null when the lines come decoded already (`addLines`). */
  private readonly reply: ReplyLines | null;
  private readonly reader: SessionReader | null;
  private failure: { error: unknown } | null = null;
  private malformed: Error | null = null;
  private text: string | undefined;

  /** With no `command`, the reply's lines are decoded elsewhere and come through `addLines`. */
  constructor(
    private readonly provider: string,
    command?: string,
  ) {
    const parser = parserRegistry.getParser(provider);
    this.reader = parser ? new SessionReader(parser) : null;
    this.reply = command === undefined ? null : new ReplyLines(command, (line) => this.add(line));
  }

  push(chunk: Uint8Array): void {
    this.reply?.push(chunk);
  }

  /** Lines of the reply decoded elsewhere, in order. */
  addLines(lines: string[]): void {
    for (const line of lines) this.add(line);
  }

  /** The reply decoded elsewhere was no JSON string: `end` throws `error`, as it would here. */
  replyMalformed(error: Error): void {
    this.malformed = error;
  }

  end(): void {
    this.reply?.end();
    if (this.malformed) throw this.malformed;
  }

  get content(): string {
    if (this.text === undefined) {
      this.text = this.lines.join('\n');
      this.lines = [];
    }
    return this.text;
  }

  messages(): TranscriptMessage[] {
    if (!this.reader) throw parserOf(this.provider);
    if (this.failure) throw this.failure.error;
    return this.reader.empty ? [] : this.reader.finish().messages;
  }

  private add(line: string): void {
    this.lines.push(line);
    if (!this.reader || this.failure) return;
    // Kept for its turn: a failure of the parse is told after the text's own.
    try {
      this.reader.add(line);
    } catch (error) {
      this.failure = { error };
    }
  }
}

/** The timeline of parsed messages. */
export function layOut(provider: string, parsed: TranscriptMessage[]): Timeline {
  const messages: DisplayMessage[] = parsed.map((message) => ({
    ...message,
    timestamp: message.timestamp.toISOString(),
  }));
  return timelineProcessorRegistry.getProcessor(provider).process(messages);
}

/** Parses the text and lays it out; throws for a provider without a parser. */
export function buildTimeline(provider: string, content: string): Timeline {
  return layOut(provider, parseTranscript(provider, content));
}

/** What is known of the text besides its timeline. */
export function contentFacts(content: string): Pick<SessionContent, 'checked' | 'hasTodos'> {
  return { checked: checkContent(content), hasTodos: showsTodosTab(false, content) };
}

/** The whole of a read, in one go. */
export function readContent(provider: string, content: string): SessionContent {
  return { timeline: buildTimeline(provider, content), content, ...contentFacts(content) };
}

/**
 * The lines that start the text, cut at a line's end before `chars` characters; null when the
 * text is no longer than that (the whole is as quick to lay out).
 */
export function leadingLines(content: string, chars: number): string | null {
  if (content.length <= chars) return null;
  const end = content.lastIndexOf('\n', chars - 1);
  return end <= 0 ? null : content.slice(0, end + 1);
}
