import { describe, expect, it } from 'vitest';
import { line, toolResult, toolUse } from '../../analytics/testing';
import { messagesOf, timelineOf } from './testing';
import {
  CanonicalTimelineProcessor,
  compactionLabel,
  GenericTimelineProcessor,
  messageCount,
  textBlocks,
  TimelineProcessorRegistry,
} from './timeline';
import type { DisplayMessage, SingleItem } from './types';

const single = (lines: unknown[]) => timelineOf(lines).items[0] as SingleItem;

describe('display metadata', () => {
  it.each([
    ['ExitPlanMode call', line('assistant', [toolUse('t1', 'ExitPlanMode')]), 'PLN', 'Exit Plan Mode', 'PLANNING'],
    ['TodoWrite call', line('assistant', [toolUse('t1', 'TodoWrite')]), 'TODO', 'Todo Tracking', 'TRACKING'],
    ['TaskCreate call', line('assistant', [toolUse('t1', 'TaskCreate')]), 'TODO', 'Todo Tracking', 'TRACKING'],
    ['TaskUpdate call', line('assistant', [toolUse('t1', 'TaskUpdate')]), 'TODO', 'Todo Tracking', 'TRACKING'],
    ['other call', line('assistant', [toolUse('t1', 'Grep')]), 'TOOL', 'Grep', undefined],
    ['result', line('user', [toolResult('t9', 'ok')]), 'RESULT', 'Tool Result', undefined],
    ['result that says is_error false', line('user', [toolResult('t9', 'ok', false)]), 'RESULT', 'Tool Result', undefined],
    ['failed result', line('user', [toolResult('t9', 'exit 1', true)]), 'RESULT', 'Tool Result', 'ERROR'],
    ['user', line('user', 'hello'), 'USR', 'User', undefined],
    ['thinking', line('assistant', [{ type: 'thinking', thinking: 'hmm' }]), 'THINK', 'Thinking', undefined],
    ['assistant', line('assistant', 'done'), 'AST', 'Assistant', undefined],
    ['command', line('user', '<command-name>/model</command-name>'), 'CMD', 'Command', undefined],
    ['interruption', line('user', '[Request interrupted by user]'), 'INT', 'Interrupted', undefined],
    ['meta', line('meta', 'caveat'), 'META', 'Meta', undefined],
    ['a failed reply', line('meta', 'Failed to get response from the AI model; retried 5 times', { isMeta: true, providerMetadata: { error: { message: 'Failed to get response from the AI model; retried 5 times' } } }), 'ERR', 'Error', undefined],
    ['a failed reply with the tool\'s status', line('meta', 'Rate limited', { isMeta: true, providerMetadata: { error: { message: 'Rate limited', status: 429 } } }), 'ERR', 'Error', '429'],
    ['a meta line whose error is no object', line('meta', 'note', { providerMetadata: { error: 'x' } }), 'META', 'Meta', undefined],
    ['a /compact command', line('user', '/compact'), 'CMD', 'Command', undefined],
    ['a pasted screenshot', line('user', 'why?\n[Image: image/png, 41.2 KB]'), 'IMG', 'User (with image)', undefined],
  ])('%s', (_name, l, icon, title, badge) => {
    const meta = single([l]).displayMetadata;
    expect([meta.icon, meta.title, meta.badge?.text]).toEqual([icon, title, badge]);
  });

  it('a Gemini thinking message reads "Extended Thinking"', () => {
    const [message] = messagesOf([line('assistant', [{ type: 'thinking', thinking: 'hmm' }])]);
    message!.metadata.provider = 'gemini-code';
    expect(new CanonicalTimelineProcessor().single(message!).displayMetadata.title).toBe('Extended Thinking');
  });

  it('the base rules of the generic processor know no plan or to-do tools', () => {
    const [message] = messagesOf([line('assistant', [toolUse('t1', 'TodoWrite')])]);
    expect(new GenericTimelineProcessor().single(message!).displayMetadata).toMatchObject({ icon: 'TOOL', title: 'TodoWrite' });
  });
});

describe('content blocks', () => {
  const failed = (content: string, error: Record<string, unknown>) =>
    single([line('meta', content, { isMeta: true, providerMetadata: { error } })]);
  it.each([
    ['the reason the line says', failed('Failed to get response from the AI model; retried 5 times', { message: 'other words' }), 'Failed to get response from the AI model; retried 5 times'],
    ['the error\'s message when the line says nothing', failed('', { message: 'Quota exceeded', status: 'RESOURCE_EXHAUSTED' }), 'Quota exceeded'],
    ['a default when neither says anything', failed('  ', {}), 'The model gave no reply'],
  ])('a failed reply shows %s at once, in the error colours', (_name, item, reason) => {
    expect(item.displayMetadata).toMatchObject({ iconColor: 'error', borderColor: 'error' });
    expect(item.contentBlocks).toEqual([{ type: 'error', content: reason }]);
  });

  it('a failed tool result is drawn in the error colours', () => {
    const failed = single([line('user', [toolResult('t9', 'exit 1', true)])]);
    expect(failed.displayMetadata).toMatchObject({ iconColor: 'error', borderColor: 'error' });
    expect(failed.contentBlocks[0]!.metadata).toMatchObject({ isError: true });
    const fine = single([line('user', [toolResult('t9', 'ok')])]);
    expect(fine.displayMetadata.borderColor).toBe('secondary');
    expect(fine.contentBlocks[0]!.metadata?.isError).toBeUndefined();
  });

  it('a command gives its name as Markdown, its message and its arguments as text code', () => {
    const text =
      '<command-message>model is running</command-message>\n<command-name> /model </command-name>\n<command-args>opus</command-args>';
    expect(single([line('user', text)]).contentBlocks).toEqual([
      { type: 'text', content: '**Command:** `/model`' },
      { type: 'text', content: 'model is running' },
      { type: 'code', content: 'opus', metadata: { language: 'text' } },
    ]);
  });

  it('a user text that is JSON with parts is drawn part by part', () => {
    const parts = {
      parts: [
        { type: 'text', text: 'look' },
        { type: 'image', source: { media_type: 'image/jpeg', data: 'AAAA' } },
        { type: 'image', data: 'data:image/webp;base64,BBBB' },
        { type: 'image', data: 'https://example.com/x.png' },
        { type: 'tool_use', id: 'x' },
        { type: 'video', url: 'v' },
      ],
    };
    const item = single([line('user', JSON.stringify(parts))]);
    expect(item.displayMetadata.title).toBe('User (with image)');
    expect(item.contentBlocks).toEqual([
      { type: 'text', content: 'look' },
      { type: 'image', content: 'data:image/jpeg;base64,AAAA', metadata: { format: 'jpeg' } },
      { type: 'image', content: 'data:image/webp;base64,BBBB', metadata: { format: 'webp' } },
      { type: 'json', content: { type: 'video', url: 'v' }, metadata: { collapsed: true } },
    ]);
  });

  it('JSON whose parts yield nothing, or text that only looks like JSON, stays text', () => {
    for (const text of ['{"parts":[{"type":"tool_use"}]}', '{ not json at all']) {
      expect(single([line('user', text)]).contentBlocks).toEqual([{ type: 'text', content: text }]);
    }
  });
});

describe('pairing', () => {
  const ids = (lines: unknown[]) =>
    timelineOf(lines).items.map((item) =>
      item.displayType === 'group' ? `${item.messages[0].id}+${item.messages[1].id}` : item.id,
    );

  it('joins a call with its later result in the call place', () => {
    const lines = [
      line('assistant', [toolUse('t1', 'Bash', { command: 'ls' })], { uuid: 'call' }),
      line('user', 'meanwhile', { uuid: 'between' }),
      line('user', [toolResult('t1', 'a.txt')], { uuid: 'result' }),
    ];
    expect(ids(lines)).toEqual(['call+result', 'between']);
    const timeline = timelineOf(lines);
    expect(timeline.items[0]!.id).toBe('group-call');
    expect(timeline.metadata).toEqual({ totalMessages: 3, groupedPairs: 1, provider: 'canonical' });
    expect(messageCount(timeline)).toBe(1);
  });

  it('a result before its call stays single, and so does the call', () => {
    const lines = [
      line('user', [toolResult('t1', 'early')], { uuid: 'result' }),
      line('assistant', [toolUse('t1', 'Bash')], { uuid: 'call' }),
    ];
    expect(ids(lines)).toEqual(['result', 'call']);
  });

  it('of two calls with one id and one result, the first gets the result', () => {
    const lines = [
      line('assistant', [toolUse('t1', 'Bash')], { uuid: 'first' }),
      line('assistant', [toolUse('t1', 'Bash')], { uuid: 'second' }),
      line('user', [toolResult('t1', 'out')], { uuid: 'result' }),
    ];
    expect(ids(lines)).toEqual(['first+result', 'second']);
  });
});

describe('side chains', () => {
  const side = { isSidechain: true };
  const agentLines = (subagent: string, id: string) => [
    line('assistant', [toolUse(id, 'Agent', { subagent_type: subagent, description: 'Survey', prompt: 'Look around' })]),
    line('user', [toolResult(id, 'Found 3 files')]),
    line('user', 'Look around', side),
    line('assistant', [toolUse(`${id}-g`, 'Glob', { pattern: '*.ts' })], side),
    line('user', [toolResult(`${id}-g`, 'a.ts')], side),
    line('assistant', 'Found 3 files', side),
  ];
  const drawn = (lines: unknown[]) =>
    timelineOf(lines).items.map((item) => {
      const first = item.displayType === 'group' ? item.messages[0] : item;
      return [first.displayMetadata.title, first.sidechain?.agent];
    });

  it("are set apart under their agent, the first user line being the agent's prompt", () => {
    expect(drawn([line('user', 'Survey the repo'), ...agentLines('Explore', 'a1'), line('assistant', 'Done')])).toEqual([
      ['User', undefined],
      ['Agent', undefined],
      ['Agent prompt', 'Explore: Survey'],
      ['Glob', 'Explore: Survey'],
      ['Assistant', 'Explore: Survey'],
      ['Assistant', undefined],
    ]);
  });

  it('each chain takes the agent of the result it follows, whatever order the calls came in', () => {
    const first = agentLines('Explore', 'a1');
    const second = agentLines('Plan', 'a2');
    const lines = [first[0], second[0], first[1], ...first.slice(2), second[1], ...second.slice(2)];
    const agents = timelineOf(lines)
      .items.filter((item) => item.displayType === 'single' && item.sidechain)
      .map((item) => (item as SingleItem).sidechain!.agent);
    expect(new Set(agents.slice(0, 2))).toEqual(new Set(['Explore: Survey']));
    expect(agents.at(-1)).toBe('Plan: Survey');
  });

  it('a chain whose call is unknown still reads as a sub-agent, never as the user', () => {
    expect(drawn([line('user', 'Go', side)])).toEqual([['Agent prompt', 'Sub-agent']]);
  });
});

describe('registry', () => {
  const registry = new TimelineProcessorRegistry();
  it.each([
    ['claude-code', 'canonical'],
    ['  Claude ', 'canonical'],
    ['', 'canonical'],
    ['cursor', 'canonical'],
    ['something-else', 'generic'],
  ])('"%s" finds the %s processor', (id, name) => expect(registry.getProcessor(id).name).toBe(name));

  it('lists the ids in registration order and matches them exactly', () => {
    expect(registry.getRegisteredProviders()).toEqual([
      'claude-code',
      'gemini-code',
      'codex',
      'github-copilot',
      'opencode',
      'cursor',
      'canonical',
      'generic',
    ]);
    expect([registry.hasProcessor('codex'), registry.hasProcessor('Codex')]).toEqual([true, false]);
  });
});

describe('generic processor', () => {
  const message = (content: unknown): DisplayMessage => ({
    id: 'm',
    timestamp: '2026-01-01T00:00:00.000Z',
    type: 'user',
    content: content as DisplayMessage['content'],
    metadata: {},
    parentId: null,
  });
  const generic = new GenericTimelineProcessor();

  it.each([
    ['a tool-like content', { name: 'lookup', input: { q: 1 } }, 'lookup', 'UNKNOWN', 'tool_use'],
    ['a typed result', { type: 'web_search', output: 'found' }, 'Web Search', 'WEB_SEARCH', 'tool_result'],
    ['a typed text', { type: 'note-card', message: 'hi' }, 'Note Card', 'NOTE-CARD', 'text'],
  ])('%s', (_name, content, title, badge, kind) => {
    const item = generic.single(message(content));
    expect([item.displayMetadata.title, item.displayMetadata.badge?.text, item.contentBlocks[0]!.type]).toEqual([
      title,
      badge,
      kind,
    ]);
  });
});

describe('placeholders', () => {
  it.each([
    ['a placeholder line stands alone', 'why?\n[Image: image/png, 41.2 KB]\nand this', [
      { type: 'text', content: 'why?' },
      { type: 'placeholder', content: '[Image: image/png, 41.2 KB]' },
      { type: 'text', content: 'and this' },
    ]],
    ['every kind, with or without details', '[Document: application/pdf, 2.0 KB]\n[File: a.zip]\n[Image]', [
      { type: 'placeholder', content: '[Document: application/pdf, 2.0 KB]' },
      { type: 'placeholder', content: '[File: a.zip]' },
      { type: 'placeholder', content: '[Image]' },
    ]],
    ['inside a sentence it is text', 'see [Image: x] here', [{ type: 'text', content: 'see [Image: x] here' }]],
    ['a Markdown link is text', '[Image](https://example.com)', [{ type: 'text', content: '[Image](https://example.com)' }]],
  ])('%s', (_name, text, blocks) => expect(textBlocks(text)).toEqual(blocks));
});

describe('compactions', () => {
  const boundary = (compaction: Record<string, unknown>, uuid = 'c1') =>
    line('meta', 'Conversation compacted', { uuid, isMeta: true, providerMetadata: { compaction } });
  const summary = (uuid = 'c2') => line('user', 'This session is being continued…', { uuid, providerMetadata: { isCompactSummary: true } });

  it('a boundary carries the summary after it, and the summary is no item of its own', () => {
    const items = timelineOf([line('user', 'a', { uuid: 'u1' }), boundary({ trigger: 'auto', preTokens: 155917 }), summary(), line('user', 'b', { uuid: 'u2' })]).items as SingleItem[];
    expect(items.map((i) => i.id)).toEqual(['u1', 'c1', 'u2']);
    expect(items[1]!.compaction).toMatchObject({ facts: { trigger: 'auto', preTokens: 155917 }, summary: { id: 'c2' } });
    expect(items[1]!.compaction!.summary!.contentBlocks).toEqual([{ type: 'text', content: 'This session is being continued…' }]);
  });

  it.each([
    ['a boundary without a summary', [boundary({ trigger: 'manual' })], { trigger: 'manual' }, false],
    ['a summary without a boundary', [summary()], {}, true],
    ['facts of the wrong type are left out', [boundary({ trigger: 5, preTokens: '9', postTokens: -1 })], {}, false],
  ])('%s is still a compaction', (_name, lines, facts, hasSummary) => {
    const item = single(lines);
    expect(item.compaction?.facts).toEqual(facts);
    expect(item.compaction?.summary !== undefined).toBe(hasSummary);
  });

  it.each([
    [{}, 'Conversation compacted'],
    [{ trigger: 'auto', preTokens: 155917 }, 'Conversation compacted (auto, 155,917 tokens before)'],
    [{ trigger: 'manual', preTokens: 90000, postTokens: 12000 }, 'Conversation compacted (manual, 90,000 tokens before, 12,000 after)'],
    [{ preTokens: 0 }, 'Conversation compacted (0 tokens before)'],
  ])('%j reads %s', (facts, label) => expect(compactionLabel(facts)).toBe(label));

  it('a long session keeps each of its 23 compactions, in order, with its summary', () => {
    const lines = Array.from({ length: 23 }, (_, n) => [
      line('user', `step ${n}`, { uuid: `u${n}` }),
      line('assistant', `done ${n}`, { uuid: `a${n}` }),
      boundary({ trigger: n % 2 === 0 ? 'auto' : 'manual', preTokens: 150_000 + n }, `b${n}`),
      summary(`s${n}`),
    ]).flat();
    const compactions = (timelineOf(lines).items as SingleItem[]).filter((i) => i.compaction);
    expect(compactions.map((i) => [i.id, i.compaction!.facts.preTokens, i.compaction!.summary?.id])).toEqual(
      Array.from({ length: 23 }, (_, n) => [`b${n}`, 150_000 + n, `s${n}`]),
    );
  });
});
