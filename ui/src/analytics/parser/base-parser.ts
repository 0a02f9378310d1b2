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
    for (let k = 0; k < Math.min(3, lines.length); k += 1) {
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
    const walked = this.walkLines(lines, (message) => messages.push(message));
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

  /**
   * Hands each message of the lines on in order, keeping none: what it returns is the session
   * without its messages.
   */
  walkLines(lines: string[], onMessage: (message: TranscriptMessage) => void): Omit<ParsedTranscript, 'messages'> {
    let sessionId: string | null = null;
    let start = Infinity;
    let end = -Infinity;
    let count = 0;
    const batch: TranscriptMessage[] = [];
    for (const text of lines) {
      let value: unknown;
      try {
        value = JSON.parse(text);
      } catch {
        continue;
      }
      if (!isObject(value)) continue;
      sessionId ??= this.extractSessionId(value);
      const time = this.parseTimestamp(value.timestamp);
      if (!time) continue;
      const ms = time.getTime();
      if (ms < start) start = ms;
      if (ms > end) end = ms;
      this.appendMessages(value, time, batch);
      for (const message of batch) onMessage(message);
      count += batch.length;
      batch.length = 0;
    }
    const startTime = start === Infinity ? new Date() : new Date(start);
    const endTime = end === -Infinity ? startTime : new Date(end);
    return {
      sessionId: sessionId ?? `session_${Date.now()}`,
      provider: 'canonical',
      startTime,
      endTime,
      duration: endTime.getTime() - startTime.getTime(),
      metadata: { messageCount: count, lineCount: lines.length },
    };
  }
}
