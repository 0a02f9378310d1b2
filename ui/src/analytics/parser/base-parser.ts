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
    if (content.trim() === '') throw new Error('Content is empty');
    const lines = contentLines(content);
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

  parseSession(content: string): ParsedTranscript {
    this.validateContent(content);
    const lines = contentLines(content);
    let sessionId: string | null = null;
    let start: Date | null = null;
    let end: Date | null = null;
    const messages: TranscriptMessage[] = [];
    for (const text of lines) {
      const parsed = tryJson(text);
      if (!parsed.ok || !isObject(parsed.value)) continue;
      const line = parsed.value;
      sessionId ??= this.extractSessionId(line);
      const time = this.parseTimestamp(line.timestamp);
      if (!time) continue;
      if (!start || time < start) start = time;
      if (!end || time > end) end = time;
      messages.push(...this.parseMessage(line));
    }
    const startTime = start ?? new Date();
    const endTime = end ?? startTime;
    return {
      sessionId: sessionId ?? `session_${Date.now()}`,
      provider: 'canonical',
      messages,
      startTime,
      endTime,
      duration: endTime.getTime() - startTime.getTime(),
      metadata: { messageCount: messages.length, lineCount: lines.length },
    };
  }
}
