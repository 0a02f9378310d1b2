import type { TranscriptMessage } from '../parser/types';
import { BaseMetricProcessor, round, type FamilyPass } from './base';

export class CanonicalPerformanceProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-performance';
  readonly metricType = 'performance' as const;

  start(): FamilyPass {
    let previous: TranscriptMessage | undefined;
    let total = 0;
    let responses = 0;
    return {
      add(message) {
        if (previous?.type === 'user' && message.type === 'assistant') {
          total += message.timestamp.getTime() - previous.timestamp.getTime();
          responses += 1;
        }
        previous = message;
      },
      finish({ duration }) {
        const mean = responses > 0 ? round(total / responses) : 0;
        const tips: string[] = [];
        if (mean > 10_000)
          tips.push('Consider breaking complex requests into smaller, more specific tasks', 'Provide more context upfront to reduce AI thinking time');
        if (duration > 1_800_000)
          tips.push('Try to be more specific in your initial request to reduce back-and-forth', 'Consider providing code examples or file paths to speed up the process');
        return {
          response_latency_ms: mean,
          task_completion_time_ms: duration,
          metadata: { total_responses: responses, improvement_tips: tips },
        };
      },
    };
  }
}
