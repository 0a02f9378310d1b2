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
