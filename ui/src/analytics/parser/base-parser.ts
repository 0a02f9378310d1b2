import type { ParsedTranscript, TranscriptMessage } from './types';

export type Line = Record<string, unknown>;

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The non-blank lines of a transcript. */
export function contentLines(content: string): string[] {
  return content.split('\n').filter((line) => line.trim() !== '');
}

export function tryJson(line: string): { ok: true; value: unknown } | { ok: false; error: string } {
  try {
    return { ok: true, value: JSON.parse(line) };
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}

/** The content check reads this many leading lines as JSON. */
const CHECKED_LINES = 3;

export abstract class BaseSessionParser {
  abstract readonly name: string;
  abstract readonly providerName: string;
  abstract extractSessionId(line: Line): string | null;
  abstract parseMessage(line: Line): TranscriptMessage[];

  validateContent(content: string): void {
    this.checkLines(content, contentLines(content));
  }

  /** The content check over the content's non-blank lines, split once by the caller. */
  checkLines(content: string, lines: string[]): void {
    if (content.trim() === '') throw new Error('Content is empty');
    if (lines.length === 0) throw new Error('No valid lines found in content');
    for (let k = 0; k < Math.min(CHECKED_LINES, lines.length); k += 1) {
      if (!tryJson(lines[k]!).ok) throw new Error(`Invalid JSON on line ${k + 1}`);
    }
  }

  parseTimestamp(text: unknown): Date | null {
    if (typeof text !== 'string' && typeof text !== 'number') return null;
    const date = new Date(text);
    return Number.isNaN(date.getTime()) ? null : date;
  }

  /** The messages of one parsed line whose time is already known; a subclass may keep the default. */
  protected appendMessages(line: Line, _time: Date, out: TranscriptMessage[]): void {
    for (const message of this.parseMessage(line)) out.push(message);
  }

  parseSession(content: string): ParsedTranscript {
    const lines = contentLines(content);
    this.checkLines(content, lines);
    return this.parseLines(lines);
  }

  /** The session of lines that passed the content check: each line is parsed once. */
  parseLines(lines: string[]): ParsedTranscript {
    const messages: TranscriptMessage[] = [];
    return withMessages(this.walkLines(lines, (message) => messages.push(message)), messages);
  }

  /**
   * Hands each message of the lines on in order, keeping none: what it returns is the session
   * without its messages.
   */
  walkLines(lines: string[], onMessage: (message: TranscriptMessage) => void): Omit<ParsedTranscript, 'messages'> {
    const walk = this.lineWalk(onMessage);
    for (const text of lines) walk.line(text);
    return walk.result();
  }

  /**
   * `walkLines` a line at a time, for lines that come one by one. `line` tells whether the line
   * was JSON (the content check asks it of the first lines).
   */
  lineWalk(onMessage: (message: TranscriptMessage) => void): LineWalk {
    let sessionId: string | null = null;
    let start = Infinity;
    let end = -Infinity;
    let count = 0;
    let lineCount = 0;
    const batch: TranscriptMessage[] = [];
    const line = (text: string): boolean => {
      lineCount += 1;
      let value: unknown;
      try {
        value = JSON.parse(text);
      } catch {
        return false;
      }
      if (!isObject(value)) return true;
      sessionId ??= this.extractSessionId(value);
      const time = this.parseTimestamp(value.timestamp);
      if (!time) return true;
      const ms = time.getTime();
      if (ms < start) start = ms;
      if (ms > end) end = ms;
      this.appendMessages(value, time, batch);
      for (const message of batch) onMessage(message);
      count += batch.length;
      batch.length = 0;
      return true;
    };
    const result = () => {
      const startTime = start === Infinity ? new Date() : new Date(start);
      const endTime = end === -Infinity ? startTime : new Date(end);
      return {
        sessionId: sessionId ?? `session_${Date.now()}`,
        provider: 'canonical',
        startTime,
        endTime,
        duration: endTime.getTime() - startTime.getTime(),
        metadata: { messageCount: count, lineCount },
      };
    };
    return { line, result };
  }
}

function withMessages(walked: Omit<ParsedTranscript, 'messages'>, messages: TranscriptMessage[]): ParsedTranscript {
  return {
    sessionId: walked.sessionId,
    provider: walked.provider,
    messages,
    startTime: walked.startTime,
    endTime: walked.endTime,
    duration: walked.duration,
    metadata: walked.metadata,
  };
}

export interface LineWalk {
  line(text: string): boolean;
  result(): Omit<ParsedTranscript, 'messages'>;
}

/**
 * A session read a line at a time as its text comes: the same session, and the same failures of
 * the content check, as `parseSession` of the whole text.
 */
export class SessionReader {
  private readonly messages: TranscriptMessage[] = [];
  private readonly walk: LineWalk;
  private lines = 0;
  /** The first of the leading lines that is not JSON, counted from 1; 0 while there is none. */
  private invalid = 0;

  constructor(parser: BaseSessionParser) {
    this.walk = parser.lineWalk((message) => this.messages.push(message));
  }

  /** No line but blank ones so far: the text is empty. */
  get empty(): boolean {
    return this.lines === 0;
  }

  /** One line of the text, without its line end; blank lines are passed over. */
  add(text: string): void {
    if (text.trim() === '') return;
    this.lines += 1;
    if (!this.walk.line(text) && this.invalid === 0 && this.lines <= CHECKED_LINES) this.invalid = this.lines;
  }

  finish(): ParsedTranscript {
    if (this.lines === 0) throw new Error('Content is empty');
    if (this.invalid !== 0) throw new Error(`Invalid JSON on line ${this.invalid}`);
    return withMessages(this.walk.result(), this.messages);
  }
}
