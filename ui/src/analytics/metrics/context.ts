import type { ParsedTranscript, TranscriptMessage } from '../parser/types';
import { BaseMetricProcessor, ReplyPositions, round, type FamilyPass } from './base';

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

type TokenKey = 'input_tokens' | 'output_tokens' | 'cache_creation_input_tokens' | 'cache_read_input_tokens';
// Where each count sits among a usage's four, in the order `add` writes them.
const SLOT: Record<TokenKey, number> = { input_tokens: 0, output_tokens: 1, cache_creation_input_tokens: 2, cache_read_input_tokens: 3 };
// A usage's flags: it is its reply's last, it is of a side transcript, it is on a meta line.
const COUNTS = 1;
const SIDECHAIN = 2;
const META = 4;

export class CanonicalContextProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-context';
  readonly metricType = 'context-management' as const;

  override canProcess(session: ParsedTranscript): boolean {
    return session.messages.some((m) => m.metadata.usage !== undefined);
  }

  start(): FamilyPass {
    // One usage per reply: a reply is written as one line per content block, each repeating the
    // reply's usage, so only the last line of each reply (replyKey) counts. Every usage in order,
    // and where the last of each reply is. A long session has tens of thousands: each is kept as
    // its four counts (as the line gives them), its time and its flags in flat lists, not as the
    // line's usage object and time, which the collector would copy again and again.
    const counts: unknown[] = [];
    const times: number[] = [];
    const flags: number[] = [];
    const replies = new ReplyPositions();
    const compactions = new CompactionSteps();
    const value = (at: number, key: TokenKey) => counts[at * 4 + SLOT[key]] as number | undefined;
    return {
      add(m) {
        compactions.add(m);
        const usage = m.metadata.usage;
        if (usage === undefined) return;
        const before = replies.swap(m.metadata, flags.length);
        if (before !== undefined) flags[before]! &= ~COUNTS;
        // Named reads: the usages of a session come in many shapes, and a read by a key held in
        // a variable is the slow, generic one.
        counts.push(usage.input_tokens, usage.output_tokens, usage.cache_creation_input_tokens, usage.cache_read_input_tokens);
        times.push(m.timestamp.getTime());
        flags.push(COUNTS | (m.metadata.isSidechain === true ? SIDECHAIN : 0) | (m.type === 'meta' ? META : 0));
      },
      applies: () => flags.length > 0,
      finish() {
        const counted: number[] = [];
        for (let at = 0; at < flags.length; at += 1) if (flags[at]! & COUNTS) counted.push(at);
        const sum = (key: TokenKey) => counted.reduce((total, at) => total + (value(at, key) ?? 0), 0);
        const created = sum('cache_creation_input_tokens');
        const read = sum('cache_read_input_tokens');
        let latest: number | undefined;
        for (const at of counted) {
          if (flags[at]! & SIDECHAIN) continue;
          // Usage on a meta line is a total over many requests (a segment, removed replies), not the
          // size of one request's context.
          if (flags[at]! & META) continue;
          if (latest === undefined || times[at]! > times[latest]!) latest = at;
        }
        const contextLength =
          latest !== undefined
            ? (value(latest, 'input_tokens') ?? 0) + (value(latest, 'cache_read_input_tokens') ?? 0) + (value(latest, 'cache_creation_input_tokens') ?? 0)
            : 0;
        const utilization = (contextLength / CONTEXT_WINDOW_SIZE) * 100;
        const steps = compactions.steps;
        const inputs = counted.map((at) => value(at, 'input_tokens') ?? 0).filter((n) => n > 0);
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
          total_input_tokens: sum('input_tokens'),
          total_output_tokens: sum('output_tokens'),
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
