import { describe, expect, it } from 'vitest';
import { jsonl, line, toolResult, toolUse } from '../testing';
import { CanonicalParser } from './canonical-parser';
import { ParserRegistry } from './registry';

const parser = new CanonicalParser();
const parse = (lines: unknown[]) => parser.parseSession(jsonl(lines));

describe('content check', () => {
  it.each([
    ['empty', '', 'Content is empty'],
    ['blank', ' \n\t\n', 'Content is empty'],
    ['first line not JSON', 'nope\n{}', 'Invalid JSON on line 1'],
    ['third line not JSON', '{}\n{}\n{oops', 'Invalid JSON on line 3'],
  ])('%s', (_name, content, message) => expect(() => parser.parseSession(content)).toThrow(message));

  it('skips a fourth line that is not JSON', () => {
    const lines = [line('user', 'a'), line('assistant', 'b'), line('user', 'c')].map((l) => JSON.stringify(l));
    const session = parser.parseSession([...lines, '{broken', JSON.stringify(line('assistant', 'd'))].join('\n'));
    expect(session.messages.map((m) => m.content)).toEqual(['a', 'b', 'c', 'd']);
    expect(session.metadata.lineCount).toBe(5);
  });
});

describe('message types', () => {
  it.each([
    ['/compact', 'compact'],
    [`/compact ${'x'.repeat(50)}`, 'command'],
    ['<command-name>/compact</command-name>', 'compact'],
    ['[Request interrupted by user]', 'interruption'],
    ['<command-name>/review</command-name>', 'command'],
    ['/help', 'command'],
    ['Add a test', 'user'],
  ])('user text %j is %s', (text, type) => expect(parse([line('user', text)]).messages[0]!.type).toBe(type));

  it('a summary line the converter flags is a compaction, whatever its text', () => {
    const summary = line('user', 'This session is being continued from a previous conversation.', {
      providerMetadata: { isCompactSummary: true },
    });
    expect(parse([summary]).messages[0]!.type).toBe('compact');
  });

  it('drops an empty local-command output', () => {
    expect(parse([line('user', ' <local-command-stdout></local-command-stdout> ')]).messages).toEqual([]);
  });
});

describe('structured lines', () => {
  const usage = { input_tokens: 10, output_tokens: 5 };

  it('splits text and a tool use into two messages, usage on the text', () => {
    const [text, tool] = parse([line('assistant', [{ type: 'text', text: 'Reading' }, toolUse('t1', 'Read')], { uuid: 'a', usage })]).messages;
    expect(text).toMatchObject({ id: 'a-text', type: 'assistant', metadata: { usage } });
    expect(tool).toMatchObject({ id: 'a', type: 'tool_use', metadata: { role: 'tool', toolUseId: 't1', toolCount: 1 } });
    expect(tool!.metadata.usage).toBeUndefined();
  });

  it('gives each of several thinking blocks its own message, usage on the first', () => {
    const messages = parse([
      line('assistant', [{ type: 'thinking', thinking: 'one' }, { type: 'thinking', thinking: '' }, { type: 'thinking', thinking: 'three' }], { uuid: 'a', usage }),
    ]).messages;
    expect(messages.map((m) => m.id)).toEqual(['a-thinking-0', 'a-thinking-2']);
    expect(messages.map((m) => m.metadata.usage)).toEqual([usage, undefined]);
  });

  it('keeps a single thinking block as one assistant message', () => {
    const [m] = parse([line('assistant', [{ type: 'thinking', thinking: 'hmm' }], { uuid: 'a' })]).messages;
    expect(m).toMatchObject({ id: 'a', type: 'assistant', content: { text: 'hmm' }, metadata: { isThinking: true } });
  });

  it('keeps only the first tool use of a line', () => {
    const messages = parse([line('assistant', [toolUse('t1', 'Read'), toolUse('t2', 'Edit')])]).messages;
    expect(messages).toHaveLength(1);
    expect(messages[0]!.metadata.toolUseId).toBe('t1');
  });

  it('drops a line whose tool result is empty, yet its time counts', () => {
    const session = parse([line('user', 'go', { at: 1 }), line('user', [toolResult('t1', '')], { at: 50 })]);
    expect(session.messages).toHaveLength(1);
    expect(session.duration).toBe(49_000);
  });

  // Each kind of message carries the line's fields in one fixed order, with or without the usage.
  const lineKeys = ['role', 'sessionId', 'provider', 'cwd', 'gitBranch', 'version', 'model'];
  const after = ['providerMetadata', 'requestId', 'isMeta', 'isSidechain', 'userType'];
  const flags = ['hasToolUses', 'hasToolResults', 'toolCount', 'resultCount', 'isThinking'];
  it.each<[string, unknown, string[][], Record<string, unknown>[]]>([
    ['plain text', 'hi', [[...lineKeys, 'usage', ...after]], [{ role: 'assistant', usage }]],
    [
      'text and a tool use',
      [{ type: 'text', text: 'Reading' }, toolUse('t1', 'Read')],
      [[...lineKeys, 'usage', ...after, ...flags], [...lineKeys, ...after, ...flags, 'toolUseId']],
      [{ role: 'assistant', usage, toolCount: 0 }, { role: 'tool', hasToolUses: true, toolCount: 1, toolUseId: 't1' }],
    ],
    [
      'a tool use alone keeps the usage',
      [toolUse('t1', 'Read')],
      [[...lineKeys, ...after, 'usage', ...flags, 'toolUseId']],
      [{ role: 'tool', usage, hasToolUses: true, hasToolResults: false }],
    ],
    [
      'a tool result alone',
      [toolResult('t1', 'ok', false)],
      [[...lineKeys, ...after, 'usage', ...flags]],
      [{ role: 'tool', usage, hasToolResults: true, resultCount: 1, isThinking: false }],
    ],
    [
      'several thinking blocks',
      [{ type: 'thinking', thinking: 'a' }, { type: 'thinking', thinking: 'b' }],
      [[...lineKeys, ...after, 'usage', ...flags], [...lineKeys, ...after, ...flags]],
      [{ role: 'assistant', usage, isThinking: true }, { role: 'assistant', isThinking: true }],
    ],
  ])('metadata of %s', (_name, content, keys, values) => {
    const messages = parse([line('assistant', content, { usage })]).messages;
    expect(messages.map((m) => Object.keys(m.metadata))).toEqual(keys);
    messages.forEach((m, i) => expect(m.metadata).toMatchObject({ sessionId: 's-1', provider: 'claude-code', cwd: '/work/demo', ...values[i] }));
  });

  it('links a tool result to its use', () => {
    const [m] = parse([line('user', [toolResult('t1', 'ok')])]).messages;
    expect(m).toMatchObject({ type: 'tool_result', linkedTo: 't1', metadata: { hasToolResults: true } });
  });
});

it('falls back to a generated id and the current time when no line has what a message needs', () => {
  const session = parser.parseSession('{"type":"summary"}\n{"a":1}');
  expect(session.sessionId).toMatch(/^session_\d+$/);
  expect(session.messages).toEqual([]);
  expect(session.duration).toBe(0);
});

describe('times', () => {
  // What the general date parser gives, as the parser hands it on: null where it finds no time.
  const general = (text: unknown) => {
    if (typeof text !== 'string' && typeof text !== 'number') return null;
    const ms = new Date(text).getTime();
    return Number.isNaN(ms) ? null : ms;
  };
  const read = (text: unknown) => parser.parseTimestamp(text)?.getTime() ?? null;

  it.each<unknown>([
    '2025-06-01T10:00:05.005Z', '1970-01-01T00:00:00.000Z', '9999-12-28T23:59:59.999Z', '2025-02-28T00:00:00.000Z',
    // Left to the general parser: it rolls these over or reads them its own way.
    '2025-02-30T00:00:00.000Z', '2024-02-29T12:00:00.000Z', '2025-06-31T00:00:00.000Z', '2025-06-01T24:00:00.000Z',
    '2025-06-01T23:60:00.000Z', '2024-12-31T23:59:60.000Z', '2025-13-01T00:00:00.000Z', '2025-00-10T00:00:00.000Z',
    '0050-01-01T00:00:00.000Z', '1969-12-31T23:59:59.999Z', '2025-06-01T10:00:05.005z', '2025-06-01t10:00:05.005Z',
    '2025-06-01T10:00:05.00Z', '2025-06-01T10:00:05.0050Z', '2025-06-01T10:00:05Z', '2025-06-01T10:00:05.005+02:00',
    '2025-06-01 10:00:05.005Z', '2025-06-01T10:00:05,005Z', '2025-6-01T10:00:05.005Z ', '+02025-06-01T10:00:05.005Z',
    '2025-06-01T1a:00:05.005Z', '2025/06/01T10:00:05.005Z', '', 'soon', 1_748_772_005_005, null, undefined, {},
  ])('reads %j as the general date parser does', (text) => expect(read(text)).toBe(general(text)));

  it('reads every time near the form it reads itself as the general date parser does', () => {
    // Each place of a few fixed times, set in turn to every digit and to a few other characters.
    const wrong: string[] = [];
    for (const base of ['2025-06-01T10:00:05.005Z', '1999-12-28T23:59:59.999Z', '2024-02-19T09:09:09.090Z'])
      for (let at = 0; at < base.length; at += 1)
        for (const c of '0123456789-:.TZ /') {
          const text = base.slice(0, at) + c + base.slice(at + 1);
          if (read(text) !== general(text)) wrong.push(text);
        }
    expect(wrong).toEqual([]);
  });
});

describe('ParserRegistry.getParser', () => {
  const registry = new ParserRegistry();
  it.each([
    ['Claude-Code ', 'canonical'],
    ['gem', 'canonical'],
    ['xyz', null],
  ])('%j', (name, expected) => expect(registry.getParser(name)?.name ?? null).toBe(expected));
});
