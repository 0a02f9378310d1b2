import type { ParsedTranscript, TranscriptMessage } from '../parser/types';
import { BaseMetricProcessor, ReplyMap, round, type FamilyPass } from './base';

export const CONTEXT_WINDOW_SIZE = 200_000;

const isSummary = (m: TranscriptMessage) => m.metadata.providerMetadata?.isCompactSummary === true;
// The line a converter writes where a compaction happened; its summary is what is counted.
const isBoundary = (m: TranscriptMessage) => {
  const compaction = m.metadata.providerMetadata?.compaction;
  return typeof compaction === 'object' && compaction !== null;
};

/**
 * 1-based positions of the compactions, one message at a time. A "/compact" command and the
 * summary it produces are one event when no assistant message lies between them.
 */
class CompactionSteps {
  readonly steps: number[] = [];
  private commandOpen = false;
  private position = 0;

  add(m: TranscriptMessage): void {
    // Boundary lines are not messages of the conversation: positions stay those of the messages.
    if (isBoundary(m)) return;
    this.position += 1;
    if (m.type === 'assistant') this.commandOpen = false;
    if (m.type !== 'compact') return;
    if (isSummary(m) && this.commandOpen) {
      this.commandOpen = false;
      return;
    }
    this.steps.push(this.position);
    this.commandOpen = !isSummary(m);
  }
}

export function compactionSteps(messages: TranscriptMessage[]): number[] {
  const steps = new CompactionSteps();
  for (const m of messages) steps.add(m);
  return steps.steps;
}

/**
 * Meta lines that report one request's own usage, by the provider's marks in `providerMetadata`:
 * Codex writes each request's usage as a token-count event after the reply, and OpenCode a reply
 * that left nothing to show as a usage line. Any other meta line's usage is a total over many
 * requests (a session's end, removed replies), not the size of one request's context.
 */
const REQUEST_REPORTS: ReadonlyArray<readonly [key: string, value: string]> = [
  ['event_type', 'token_count'],
  ['opencode_type', 'usage'],
];

export function reportsOneRequest(m: TranscriptMessage): boolean {
  if (m.type !== 'meta') return true;
  const marks = m.metadata.providerMetadata;
  return marks !== undefined && REQUEST_REPORTS.some(([key, value]) => marks[key] === value);
}

/** A usage as its line gives it: the four counts as written, the line's time and place. */
interface Usage {
  at: number;
  input: unknown;
  output: unknown;
  created: unknown;
  read: unknown;
  time: number;
  sidechain: boolean;
  /** Whether the usage is one request's, which makes it a reading of the context. */
  request: boolean;
}
type Count = 'input' | 'output' | 'created' | 'read';
const newUsage = (): Usage => ({ at: 0, input: undefined, output: undefined, created: undefined, read: undefined, time: 0, sidechain: false, request: false });

export class CanonicalContextProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-context';
  readonly metricType = 'context-management' as const;

  override canProcess(session: ParsedTranscript): boolean {
    return session.messages.some((m) => m.metadata.usage !== undefined);
  }

  start(): FamilyPass {
    // One usage per reply: a reply is written as one line per content block, each repeating the
    // reply's usage, so only the last line of each reply (replyKey) counts. A reply's entry
    // takes each of its lines in turn, so a long session keeps one small entry per reply, not
    // the usage object and time of every line.
    const own: Usage[] = [];
    const replies = new ReplyMap<Usage>();
    const compactions = new CompactionSteps();
    let lines = 0;
    return {
      add(m) {
        compactions.add(m);
        const usage = m.metadata.usage;
        if (usage === undefined) return;
        let entry = replies.entry(m.metadata, newUsage);
        if (entry === undefined) own.push((entry = newUsage()));
        entry.at = lines;
        lines += 1;
        entry.input = usage.input_tokens;
        entry.output = usage.output_tokens;
        entry.created = usage.cache_creation_input_tokens;
        entry.read = usage.cache_read_input_tokens;
        entry.time = m.timestamp.getTime();
        entry.sidechain = m.metadata.isSidechain === true;
        entry.request = reportsOneRequest(m);
      },
      applies: () => lines > 0,
      finish() {
        // The usages that count, in the order of their lines.
        const counted = [...own, ...replies.values()].sort((x, y) => x.at - y.at);
        const sum = (key: Count) => counted.reduce((total, u) => total + ((u[key] as number | undefined) ?? 0), 0);
        const created = sum('created');
        const read = sum('read');
        let latest: Usage | undefined;
        for (const entry of counted) {
          if (entry.sidechain) continue;
          if (!entry.request) continue;
          if (!latest || entry.time > latest.time) latest = entry;
        }
        const contextLength = latest
          ? ((latest.input as number | undefined) ?? 0) + ((latest.read as number | undefined) ?? 0) + ((latest.created as number | undefined) ?? 0)
          : 0;
        const utilization = (contextLength / CONTEXT_WINDOW_SIZE) * 100;
        const steps = compactions.steps;
        const inputs = counted.map((u) => (u.input as number | undefined) ?? 0).filter((n) => n > 0);
        const avg = inputs.length > 0 ? round(inputs.reduce((a, b) => a + b, 0) / inputs.length) : 0;
        const tips: string[] = [];
        if (utilization > 80) tips.push('High context utilization - consider compacting context or breaking into smaller sessions');
        if (utilization > 90) tips.push('Very high context utilization - approaching limit, compact soon to avoid issues');
        const efficiency = created > 0 ? read / created : 0;
        if (efficiency > 0.5) tips.push('Good cache efficiency - prompt caching is working well');
        else if (efficiency > 0) tips.push('Moderate cache efficiency - consider more consistent context patterns');
        if (steps.length === 0 && utilization > 60) tips.push('Consider using /compact command to manage context size proactively');
        if (steps.length > 3) tips.push('Frequent compaction - consider breaking this into multiple shorter sessions');

        return {
          total_input_tokens: sum('input'),
          total_output_tokens: sum('output'),
          total_cache_created: created,
          total_cache_read: read,
          context_length: contextLength,
          context_window_size: CONTEXT_WINDOW_SIZE,
          context_utilization_percent: utilization,
          compact_event_count: steps.length,
          compact_event_steps: JSON.stringify(steps),
          messages_until_first_compact: steps[0] ?? null,
          avg_tokens_per_message: avg,
          context_improvement_tips: JSON.stringify(tips),
        };
      },
    };
  }
}
