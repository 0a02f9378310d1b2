import { describe, expect, it } from 'vitest';
import { line, toolResult, toolUse } from '../../analytics/testing';
import { bannerText, filterItems } from './filter';
import { timelineOf } from './testing';

const items = timelineOf([
  line('user', 'start', { uuid: 'u1' }),
  line('meta', 'caveat', { uuid: 'm1' }),
  line('assistant', [{ type: 'thinking', thinking: 'a' }], { uuid: 't1' }),
  line('assistant', [toolUse('x', 'Bash')], { uuid: 'c1' }),
  line('user', [toolResult('x', 'ok')], { uuid: 'r1' }),
  // Text mixed with a thinking block marks the message as thinking.
  line('assistant', [{ type: 'thinking', thinking: 'b' }, { type: 'text', text: 'answer' }], { uuid: 't2' }),
]).items;
const ids = (kept: { id: string }[]) => kept.map((item) => item.id);

describe('transcript filter', () => {
  it('hides meta and thinking items but never a tool pair', () => {
    const filtered = filterItems(items, false, false, false);
    expect(ids(filtered.kept)).toEqual(['u1', 'group-c1']);
    expect(bannerText(filtered, false, false)).toEqual({
      showing: 'Showing 2 of 5 items',
      hidden: '3 items hidden (1 meta message) (2 thinking blocks)',
    });
  });

  it('newest first with thinking hidden counts the hidden thinking, and showing it keeps the reversed order', () => {
    const hidden = filterItems(items, true, false, true);
    expect(ids(hidden.kept)).toEqual(['group-c1', 'm1', 'u1']);
    expect(bannerText(hidden, true, false)?.hidden).toBe('2 items hidden (2 thinking blocks)');
    expect(ids(filterItems(items, true, true, true).kept)).toEqual(['t2', 'group-c1', 't1', 'm1', 'u1']);
    expect(bannerText(filterItems(items, true, true, true), true, true)).toBeNull();
  });

  it('keeps a failed reply with the meta messages hidden', () => {
    const withFailure = timelineOf([
      line('user', 'start', { uuid: 'u1' }),
      line('meta', 'Failed to get response from the AI model; retried 5 times', {
        uuid: 'e1',
        isMeta: true,
        providerMetadata: { error: { message: 'Failed to get response from the AI model; retried 5 times' } },
      }),
      line('meta', 'caveat', { uuid: 'm1' }),
    ]).items;
    const filtered = filterItems(withFailure, false, true, false);
    expect(ids(filtered.kept)).toEqual(['u1', 'e1']);
    expect(bannerText(filtered, false, true)?.hidden).toBe('1 item hidden (1 meta message)');
  });

  it('uses the singular for one', () => {
    expect(bannerText(filterItems(items.slice(0, 2), false, true, false), false, true)).toEqual({
      showing: 'Showing 1 of 2 items',
      hidden: '1 item hidden (1 meta message)',
    });
  });
});
