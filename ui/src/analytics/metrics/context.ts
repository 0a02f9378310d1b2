import type { ParsedTranscript, TranscriptMessage } from '../parser/types';
import { BaseMetricProcessor, countedUsages, round, type MetricRecord } from './base';

export const CONTEXT_WINDOW_SIZE = 200_000;

const isSummary = (m: TranscriptMessage) => m.metadata.providerMetadata?.isCompactSummary === true;
// The line a converter writes where a compaction happened; its summary is what is counted.
const isBoundary = (m: TranscriptMessage) => {
  const compaction = m.metadata.providerMetadata?.compaction;
  return typeof compaction === 'object' && compaction !== null;
};

/**
 * 1-based positions of the compactions. A "/compact" command and the summary it produces are one
 * event when no assistant message lies between them.
 */
export function compactionSteps(messages: TranscriptMessage[]): number[] {
  const steps: number[] = [];
  let commandOpen = false;
  let position = 0;
  for (const m of messages) {
    // Boundary lines are not messages of the conversation: positions stay those of the messages.
    if (isBoundary(m)) continue;
    position += 1;
    if (m.type === 'assistant') commandOpen = false;
    if (m.type !== 'compact') continue;
    if (isSummary(m) && commandOpen) {
      commandOpen = false;
      continue;
    }
    steps.push(position);
    commandOpen = !isSummary(m);
  }
  return steps;
}

export class CanonicalContextProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-context';
  readonly metricType = 'context-management' as const;

  override canProcess(session: ParsedTranscript): boolean {
    return session.messages.some((m) => m.metadata.usage !== undefined);
  }

  process(session: ParsedTranscript): MetricRecord {
    const usages = countedUsages(session.messages);
    const sum = (key: 'input_tokens' | 'output_tokens' | 'cache_creation_input_tokens' | 'cache_read_input_tokens') =>
      usages.reduce((total, { usage }) => total + (usage[key] ?? 0), 0);
    const created = sum('cache_creation_input_tokens');
    const read = sum('cache_read_input_tokens');

    let latest: (typeof usages)[number] | undefined;
    for (const entry of usages) {
      if (entry.message.metadata.isSidechain === true) continue;
      // Usage on a meta line is a total over many requests (a segment, removed replies), not the
      // size of one request's context.
      if (entry.message.type === 'meta') continue;
      if (!latest || entry.message.timestamp > latest.message.timestamp) latest = entry;
    }
    const u = latest?.usage;
    const contextLength = u ? (u.input_tokens ?? 0) + (u.cache_read_input_tokens ?? 0) + (u.cache_creation_input_tokens ?? 0) : 0;
    const utilization = (contextLength / CONTEXT_WINDOW_SIZE) * 100;

    const steps = compactionSteps(session.messages);
    const inputs = usages.map(({ usage }) => usage.input_tokens ?? 0).filter((n) => n > 0);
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
  }
}
