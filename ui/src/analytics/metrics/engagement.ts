import { messageText, type MessageType } from '../parser/types';
import { BaseMetricProcessor, isPersonMessage, round, type FamilyPass } from './base';

const STEERING = ['wait', 'stop', 'actually', 'cancel'];

/**
 * Providers that record an interruption themselves: their own mark is what counts, and a
 * steering word or two prompts in a row (often injected context) are not one.
 */
const OWN_MARKS: Record<string, (metadata: Record<string, unknown>) => boolean> = {
  codex: (metadata) => metadata.event_type === 'turn_aborted',
  'gemini-code': (metadata) => metadata.tool_status === 'cancelled',
};

export class CanonicalEngagementProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-engagement';
  readonly metricType = 'engagement' as const;

  start(provider: string): FamilyPass {
    const marks = OWN_MARKS[provider];
    // The ids of the lines that mark an interruption: the provider's own marks where it has
    // them, else the person's interruptions, steering words and prompts in a row.
    const counted = new Set<string>();
    let assistants = 0;
    let users = false;
    let previous: MessageType | undefined;
    return {
      add(m) {
        if (marks && m.metadata.isSidechain !== true && marks(m.metadata.providerMetadata ?? {})) counted.add(m.id);
        if (!isPersonMessage(m)) return;
        if (m.type === 'assistant') assistants += 1;
        if (m.type === 'user') users = true;
        if (!marks && previous !== undefined && !counted.has(m.id)) {
          let interrupts = m.type === 'interruption';
          if (m.type === 'user') {
            const text = messageText(m).toLowerCase();
            interrupts = previous === 'user' || STEERING.some((w) => text.includes(w)) || text.startsWith('no, ');
          }
          if (interrupts) counted.add(m.id);
        }
        previous = m.type;
      },
      finish({ duration }) {
        if (assistants === 0 || !users) return { interruption_rate: 0, total_interruptions: 0, session_length_minutes: 0 };
        const rate = round((counted.size / assistants) * 100);
        const minutes = round(duration / 60_000);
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
      },
    };
  }
}
