import type { ParsedTranscript } from '../parser/types';
import { BaseMetricProcessor, round, type MetricRecord } from './base';

export class CanonicalPerformanceProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-performance';
  readonly metricType = 'performance' as const;

  process(session: ParsedTranscript): MetricRecord {
    const times: number[] = [];
    const { messages } = session;
    for (let i = 1; i < messages.length; i += 1) {
      if (messages[i - 1]!.type === 'user' && messages[i]!.type === 'assistant')
        times.push(messages[i]!.timestamp.getTime() - messages[i - 1]!.timestamp.getTime());
    }
    const mean = times.length > 0 ? round(times.reduce((a, b) => a + b, 0) / times.length) : 0;
    const tips: string[] = [];
    if (mean > 10_000)
      tips.push('Consider breaking complex requests into smaller, more specific tasks', 'Provide more context upfront to reduce AI thinking time');
    if (session.duration > 1_800_000)
      tips.push('Try to be more specific in your initial request to reduce back-and-forth', 'Consider providing code examples or file paths to speed up the process');
    return {
      response_latency_ms: mean,
      task_completion_time_ms: session.duration,
      metadata: { total_responses: times.length, improvement_tips: tips },
    };
  }
}
