import { messageText, type ParsedTranscript } from '../parser/types';
import { BaseMetricProcessor, personMessages, round, sessionProvider, type MetricRecord } from './base';

const STEERING = ['wait', 'stop', 'actually', 'cancel'];

/**
 * Providers that record an interruption themselves: their own mark is what counts, and a
 * steering word or two prompts in a row (often injected context) are not one.
 */
const OWN_MARKS: Record<string, (metadata: Record<string, unknown>) => boolean> = {
  codex: (metadata) => metadata.event_type === 'turn_aborted',
  'gemini-code': (metadata) => metadata.tool_status === 'cancelled',
};

/** The ids of the lines that mark an interruption, by the provider's own marks; null where it has none. */
function markedInterruptions(session: ParsedTranscript): Set<string> | null {
  const marks = OWN_MARKS[sessionProvider(session)];
  if (!marks) return null;
  return new Set(session.messages.filter((m) => m.metadata.isSidechain !== true && marks(m.metadata.providerMetadata ?? {})).map((m) => m.id));
}

export class CanonicalEngagementProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-engagement';
  readonly metricType = 'engagement' as const;

  process(session: ParsedTranscript): MetricRecord {
    const messages = personMessages(session.messages);
    const assistants = messages.filter((m) => m.type === 'assistant').length;
    if (assistants === 0 || !messages.some((m) => m.type === 'user'))
      return { interruption_rate: 0, total_interruptions: 0, session_length_minutes: 0 };

    const marked = markedInterruptions(session);
    const counted = marked ?? new Set<string>();
    for (let i = 1; marked === null && i < messages.length; i += 1) {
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
