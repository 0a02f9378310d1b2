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

describe('side chains', () => {
  it.each([
    ['text', 'Look around'],
    ['text and a call', [{ type: 'text', text: 'Searching' }, toolUse('t1', 'Glob')]],
    ['call', [toolUse('t1', 'Grep')]],
    ['result', [toolResult('t1', 'a.ts')]],
    ['thinking', [{ type: 'thinking', thinking: 'a' }, { type: 'thinking', thinking: 'b' }]],
  ])('every message of a sub-agent %s line keeps the mark', (_name, content) => {
    const messages = parse([line('assistant', content, { isSidechain: true })]).messages;
    expect(messages.length).toBeGreaterThan(0);
    expect(messages.map((m) => m.metadata.isSidechain)).toEqual(messages.map(() => true));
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

  it('so is one written as the tool\'s own meta line', () => {
    const summary = line('meta', 'This session is being continued from a previous conversation.', {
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

describe('ParserRegistry.getParser', () => {
  const registry = new ParserRegistry();
  it.each([
    ['Claude-Code ', 'canonical'],
    ['gem', 'canonical'],
    ['xyz', null],
  ])('%j', (name, expected) => expect(registry.getParser(name)?.name ?? null).toBe(expected));
});
