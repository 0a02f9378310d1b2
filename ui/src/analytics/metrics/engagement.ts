import { messageText, type ParsedTranscript } from '../parser/types';
import { BaseMetricProcessor, personMessages, round, type MetricRecord } from './base';

const STEERING = ['wait', 'stop', 'actually', 'cancel'];

export class CanonicalEngagementProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-engagement';
  readonly metricType = 'engagement' as const;

  process(session: ParsedTranscript): MetricRecord {
    const messages = personMessages(session.messages);
    const assistants = messages.filter((m) => m.type === 'assistant').length;
    if (assistants === 0 || !messages.some((m) => m.type === 'user'))
      return { interruption_rate: 0, total_interruptions: 0, session_length_minutes: 0 };

    const counted = new Set<string>();
    for (let i = 1; i < messages.length; i += 1) {
      const m = messages[i]!;
      if (counted.has(m.id)) continue;
      let interrupts = m.type === 'interruption';
      if (m.type === 'user') {
        const text = messageText(m).toLowerCase();
        interrupts = messages[i - 1]!.type === 'user' || STEERING.some((w) => text.includes(w)) || text.startsWith('no, ');
      }
      if (interrupts) counted.add(m.id);
    }
    const rate = round((counted.size / assistants) * 100);
    const minutes = round(session.duration / 60_000);
    const tips: string[] = [];
    if (rate > 50)
      tips.push('High interruption rate - consider providing more context upfront', 'Note: Some interruptions are effective when steering AI back on track');
    if (minutes > 60)
      tips.push("Long session - ensure you're making steady progress on your task", 'Consider whether initial requirements were comprehensive enough');
    if (rate < 10 && minutes < 30) tips.push('Excellent collaboration! Efficient session with minimal course corrections');
    return {
      interruption_rate: rate,
      total_interruptions: counted.size,
      session_length_minutes: minutes,
      metadata: { total_responses: assistants, improvement_tips: tips },
    };
  }
}
