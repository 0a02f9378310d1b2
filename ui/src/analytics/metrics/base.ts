import type { ParsedTranscript, TranscriptMessage } from '../parser/types';

export type MetricType = 'performance' | 'engagement' | 'quality' | 'usage' | 'error' | 'context-management' | 'git-diff';

export interface MetricRecord {
  [key: string]: unknown;
  metadata?: Record<string, unknown> & { improvement_tips?: string[] };
}

export interface MetricResult {
  metricType: MetricType;
  metrics: MetricRecord;
  processingTime: number;
  metadata: { processor: string; processingTime?: number; messageCount?: number; sessionDuration?: number };
}

export function errorMessage(error: unknown): string {
  return error instanceof Error && error.message ? error.message : typeof error === 'string' && error ? error : 'Unknown error';
}

/** What a family learns of the whole session only once its messages have gone by. */
export interface SessionFacts {
  sessionId: string;
  duration: number;
  messageCount: number;
}

/**
 * A family's single pass over a session's messages, in order: it keeps what it counts, never
 * the messages, so a long session can be measured while it is parsed.
 */
export interface FamilyPass {
  add(message: TranscriptMessage): void;
  /** Whether the family has anything to say about the session; true when missing. */
  applies?(): boolean;
  finish(facts: SessionFacts): MetricRecord;
}

export abstract class BaseMetricProcessor {
  abstract readonly name: string;
  abstract readonly metricType: MetricType;

  canProcess(_session: ParsedTranscript): boolean {
    return true;
  }

  validateSession(session: ParsedTranscript): void {
    if (!session.sessionId) throw new Error('Session ID is required');
    if (session.messages.length === 0) throw new Error('Session must contain messages');
  }

  /** A pass for a session written by `provider` (as `sessionProvider` gives it). */
  abstract start(provider: string): FamilyPass;

  process(session: ParsedTranscript): MetricRecord {
    const pass = this.start(sessionProvider(session));
    for (const message of session.messages) pass.add(message);
    return pass.finish({ sessionId: session.sessionId, duration: session.duration, messageCount: session.messages.length });
  }

  processToResult(session: ParsedTranscript): MetricResult {
    return this.createResult(session);
  }

  createResult(session: ParsedTranscript): MetricResult {
    return this.timed(session.messages.length, session.duration, () => {
      this.validateSession(session);
      return this.process(session);
    });
  }

  /** The result of a pass that has seen every message; it fails as `createResult` does. */
  resultOfPass(pass: FamilyPass, facts: SessionFacts): MetricResult {
    return this.timed(facts.messageCount, facts.duration, () => {
      if (!facts.sessionId) throw new Error('Session ID is required');
      if (facts.messageCount === 0) throw new Error('Session must contain messages');
      return pass.finish(facts);
    });
  }

  private timed(messageCount: number, sessionDuration: number, compute: () => MetricRecord): MetricResult {
    const started = performance.now();
    try {
      const metrics = compute();
      const processingTime = performance.now() - started;
      return {
        metricType: this.metricType,
        metrics,
        processingTime,
        metadata: { processor: this.name, processingTime, messageCount, sessionDuration },
      };
    } catch (error) {
      const ms = Math.round(performance.now() - started);
      throw new Error(`${this.name} processor failed: ${errorMessage(error)} (processing time: ${ms}ms)`);
    }
  }
}

/** Halves round upward, as Math.round does. */
export const round = Math.round;
export const round2 = (value: number) => Math.round(value * 100) / 100;

export function lower(text: string): string {
  return text.toLowerCase();
}

// Tool names by role. Each set holds the old and the new names of a tool, so transcripts of
// every version count alike.
export const TOOLS = {
  /** What the usage family counts as reads. */
  usageReads: new Set(['Read', 'Grep', 'Glob', 'BashOutput', 'TaskOutput']),
  /** Reads whose results count towards lines read, and the quality family's reads. */
  searches: new Set(['Read', 'Grep', 'Glob']),
  writes: new Set(['Write', 'Edit', 'MultiEdit']),
  shell: new Set(['Bash', 'BashOutput', 'TaskOutput']),
  todos: new Set(['TodoWrite', 'TaskCreate', 'TaskUpdate']),
  planExit: new Set(['ExitPlanMode']),
} as const;

/** The tool that wrote the session: as the session was read, else as its lines say. */
export function sessionProvider(session: ParsedTranscript): string {
  if (session.provider && session.provider !== 'canonical') return session.provider;
  return session.messages.find((m) => m.metadata.provider)?.metadata.provider ?? session.provider;
}

/**
 * Messages the person wrote or saw in the main conversation: agent-written prompts of side
 * transcripts and injected texts (caveats, skill texts) say nothing about the person.
 */
export function personMessages(messages: TranscriptMessage[]): TranscriptMessage[] {
  return messages.filter(isPersonMessage);
}

export function isPersonMessage(m: TranscriptMessage): boolean {
  return m.metadata.isSidechain !== true && m.metadata.isMeta !== true;
}

/**
 * The reply a line's usage belongs to: its request id, else its message id (replies served
 * without a request id, as through Bedrock or Vertex, repeat only that), else none: the line
 * is a reply of its own. The same rule for every provider and every line type.
 */
export function replyKey(metadata: ReplyMetadata): string | undefined {
  if (metadata.requestId) return `request:${metadata.requestId}`;
  const id = messageIdOf(metadata);
  return id !== undefined ? `message:${id}` : undefined;
}

type ReplyMetadata = Pick<TranscriptMessage['metadata'], 'requestId' | 'providerMetadata'>;

function messageIdOf(metadata: ReplyMetadata): string | undefined {
  const id = metadata.providerMetadata?.messageId;
  return typeof id === 'string' && id !== '' ? id : undefined;
}

/**
 * One entry per reply, by `replyKey`'s rule but without building a key per line: a long session
 * has tens of thousands.
 */
export class ReplyMap<T> {
  private readonly byRequest = new Map<string, T>();
  private readonly byMessage = new Map<string, T>();

  /** The entry of the line's reply, made by `make` at its first line; none for a line of no reply. */
  entry(metadata: ReplyMetadata, make: () => T): T | undefined {
    let entries = this.byRequest;
    // As in the key: the id as text.
    let id = metadata.requestId ? String(metadata.requestId) : undefined;
    if (id === undefined) {
      entries = this.byMessage;
      id = messageIdOf(metadata);
      if (id === undefined) return undefined;
    }
    let found = entries.get(id);
    if (found === undefined) {
      found = make();
      entries.set(id, found);
    }
    return found;
  }

  values(): T[] {
    return [...this.byRequest.values(), ...this.byMessage.values()];
  }
}
