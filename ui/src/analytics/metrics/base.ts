import type { ParsedTranscript, TranscriptMessage, TokenUsage } from '../parser/types';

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

  abstract process(session: ParsedTranscript): MetricRecord;

  processToResult(session: ParsedTranscript): MetricResult {
    return this.createResult(session);
  }

  createResult(session: ParsedTranscript): MetricResult {
    const started = performance.now();
    try {
      this.validateSession(session);
      const metrics = this.process(session);
      const processingTime = performance.now() - started;
      return {
        metricType: this.metricType,
        metrics,
        processingTime,
        metadata: { processor: this.name, processingTime, messageCount: session.messages.length, sessionDuration: session.duration },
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
  return messages.filter((m) => m.metadata.isSidechain !== true && m.metadata.isMeta !== true);
}

/**
 * The reply a line's usage belongs to: its request id, else its message id (replies served
 * without a request id, as through Bedrock or Vertex, repeat only that), else none: the line
 * is a reply of its own. The same rule for every provider and every line type.
 */
export function replyKey(metadata: Pick<TranscriptMessage['metadata'], 'requestId' | 'providerMetadata'>): string | undefined {
  if (metadata.requestId) return `request:${metadata.requestId}`;
  const id = metadata.providerMetadata?.messageId;
  return typeof id === 'string' && id !== '' ? `message:${id}` : undefined;
}

/**
 * One usage per reply: a reply is written as one line per content block, each repeating the
 * reply's usage, so only the last line of each reply (replyKey) counts.
 */
export function countedUsages(messages: TranscriptMessage[]): { message: TranscriptMessage; usage: TokenUsage }[] {
  const withUsage = messages.filter((m) => m.metadata.usage !== undefined);
  const last = new Map<string, TranscriptMessage>();
  for (const m of withUsage) {
    const key = replyKey(m.metadata);
    if (key) last.set(key, m);
  }
  return withUsage
    .filter((m) => {
      const key = replyKey(m.metadata);
      return !key || last.get(key) === m;
    })
    .map((message) => ({ message, usage: message.metadata.usage! }));
}
