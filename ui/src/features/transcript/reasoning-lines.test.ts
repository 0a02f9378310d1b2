import { describe, expect, it } from 'vitest';
import { bannerText, filterItems } from './filter';
import { timelineOf } from './testing';

// A Copilot reply with its reasoning, as the back end writes it: the reasoning on a line of its
// own before the answer.
const base = { timestamp: '2026-06-30T10:00:03.000Z', sessionId: 's1', provider: 'github-copilot', cwd: '/w/app', userType: 'external' };
const lines = [
  { ...base, uuid: 'e2', timestamp: '2026-06-30T10:00:01.000Z', type: 'user', message: { role: 'user', content: 'Why does it fail?' }, providerMetadata: { copilot_type: 'user' } },
  {
    ...base,
    uuid: 'e4_thinking',
    type: 'assistant',
    message: { role: 'assistant', content: [{ type: 'thinking', thinking: 'Check first.' }], model: 'gpt-5' },
    providerMetadata: { copilot_type: 'reasoning' },
  },
  {
    ...base,
    uuid: 'e4',
    type: 'assistant',
    message: { role: 'assistant', content: 'The timeout is too short.', model: 'gpt-5', usage: { output_tokens: 42 } },
    providerMetadata: { copilot_type: 'copilot', has_intention: false },
  },
];

describe('a reply with its reasoning', () => {
  it('keeps the answer in view when thinking blocks are hidden', () => {
    const items = timelineOf(lines, 'github-copilot').items;
    const hidden = filterItems(items, false, false, false);
    expect(hidden.kept.map((item) => item.id)).toEqual(['e2', 'e4']);
    expect(bannerText(hidden, false, false)?.hidden).toBe('1 item hidden (1 thinking block)');
    expect(filterItems(items, false, true, false).kept.map((item) => item.id)).toEqual(['e2', 'e4_thinking', 'e4']);
  });
});
