import { describe, expect, it } from 'vitest';
import { jsonl, line, toolResult, toolUse } from '../testing';
import { validateCanonicalJsonl, validateCanonicalMessage, validateCanonicalSession } from './validate';

const NOW = Date.parse('2026-03-02T00:00:00.000Z');
const codes = (issues: { code: string }[]) => issues.map((i) => i.code);

describe('message validation', () => {
  it('passes a well-formed line', () => {
    expect(validateCanonicalMessage(line('user', 'hi'), 1, NOW)).toMatchObject({ valid: true, errors: [], warnings: [], validCount: 1 });
  });

  it.each<[string, Record<string, unknown>, string, string]>([
    ['timestamp without an offset', { timestamp: '2026-03-01T10:00:00.000' }, 'timestamp', 'Must be a valid RFC3339/ISO 8601 timestamp'],
    ['timestamp of a day that does not exist', { timestamp: '2026-02-30T10:00:00Z' }, 'timestamp', 'Must be a valid RFC3339/ISO 8601 timestamp'],
    ['timestamp past the end of the day', { timestamp: '2026-03-01T24:00:00Z' }, 'timestamp', 'Must be a valid RFC3339/ISO 8601 timestamp'],
    ['date alone', { timestamp: '2026-03-01' }, 'timestamp', 'Must be a valid RFC3339/ISO 8601 timestamp'],
    ['empty uuid', { uuid: '' }, 'uuid', 'Must not be empty'],
    ['unknown type', { type: 'system' }, 'type', "Must be 'user', 'assistant', or 'meta'"],
    ['empty role', { message: { role: '', content: 'x' } }, 'message.role', 'Must not be empty'],
    ['empty tool result content', { message: { role: 'user', content: [toolResult('t', '')] } }, 'message.content.0.content', 'Must not be empty'],
    ['negative token count', { message: { role: 'user', content: 'x', usage: { input_tokens: -1 } } }, 'message.usage.input_tokens', ''],
  ])('%s fails the schema', (_name, change, path, message) => {
    const result = validateCanonicalMessage({ ...line('user', 'x'), ...change }, 3, NOW);
    expect(result.valid).toBe(false);
    expect(result.errors[0]).toMatchObject({ code: 'SCHEMA_VALIDATION_ERROR', path, line: 3 });
    if (message) expect(result.errors[0]!.message).toBe(message);
  });

  it.each(['2026-03-01T10:00:00.000Z', '2026-03-01T10:00:00Z', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00.5+00:00', '2026-03-01T11:00:00.123456+01:00'])(
    'takes the RFC 3339 time %s',
    (timestamp) => {
      expect(validateCanonicalMessage({ ...line('user', 'x'), timestamp }, 1, NOW).errors).toEqual([]);
    },
  );

  it('keeps unknown extra keys', () => {
    expect(validateCanonicalMessage({ ...line('user', 'x'), somethingNew: 1 }, 1, NOW).valid).toBe(true);
  });

  it.each<[string, unknown, string[], string[]]>([
    ['tool result in an assistant line', line('assistant', [toolResult('t', 'ok')]), ['INVALID_TOOL_RESULT_MESSAGE_TYPE', 'INVALID_TOOL_RESULT_ROLE'], []],
    ['user line with another role', { ...line('user', 'x'), message: { role: 'assistant', content: 'x' } }, [], ['MISALIGNED_USER_ROLE']],
    ['assistant line with another role', { ...line('assistant', 'x'), message: { role: 'user', content: 'x' } }, [], ['MISALIGNED_ASSISTANT_ROLE']],
    ['two days ahead', { ...line('user', 'x'), timestamp: '2026-03-04T00:00:00.000Z' }, [], ['FUTURE_TIMESTAMP']],
    ['six years back', { ...line('user', 'x'), timestamp: '2020-01-01T00:00:00.000Z' }, [], ['OLD_TIMESTAMP']],
    [
      'content copied into the metadata',
      { ...line('user', 'y'.repeat(60)), providerMetadata: { raw: 'y'.repeat(60) } },
      [],
      ['DUPLICATE_CONTENT_IN_METADATA'],
    ],
  ])('%s', (_name, value, errors, warnings) => {
    const result = validateCanonicalMessage(value, 1, NOW);
    expect(codes(result.errors)).toEqual(errors);
    expect(codes(result.warnings)).toEqual(warnings);
  });

  it('reports a blank tool use id at its block', () => {
    const result = validateCanonicalMessage(line('assistant', [{ type: 'text', text: 'a' }, toolUse(' ', 'Read')]), 1, NOW);
    expect(result.errors.map((e) => [e.code, e.path])).toEqual([['EMPTY_TOOL_USE_ID', 'message.content[1].id']]);
  });
});

describe('session validation', () => {
  it('names both places of a duplicated uuid', () => {
    const result = validateCanonicalSession([line('user', 'a', { uuid: 'same' }), line('assistant', 'b', { uuid: 'same' })], NOW);
    expect(result.valid).toBe(false);
    expect(result.errors).toEqual([
      expect.objectContaining({ code: 'DUPLICATE_UUID', message: 'UUID "same" appears in 2 messages (indices: 0, 1)' }),
    ]);
    expect(result.errors[0]).not.toHaveProperty('line');
  });

  it('follows the tool chain across the whole session', () => {
    const result = validateCanonicalSession(
      [
        line('user', [toolResult('later', 'ok')]),
        line('assistant', [toolUse('later', 'Read')]),
        line('user', [toolResult('later', 'again')]),
        line('user', [toolResult('missing', 'ok')]),
      ],
      NOW,
    );
    expect(result.toolChainIssues.map((i) => [i.code, i.line])).toEqual([
      ['DUPLICATE_TOOL_RESULT', 3],
      ['ORPHAN_TOOL_RESULT', 4],
    ]);
  });

  it('takes a tool input given as text, and its result answers it', () => {
    const patch = { type: 'tool_use', id: 'call_3', name: 'apply_patch', input: '*** Begin Patch\n*** End Patch' };
    const text = [line('assistant', [patch], { at: 1 }), line('user', [toolResult('call_3', 'Success.')], { at: 2 })].map((m) => JSON.stringify(m)).join('\n');
    const result = validateCanonicalJsonl(text, {}, NOW);
    expect(result.errors).toEqual([]);
    expect(result.valid).toBe(true);
  });

  it('warns of times that run backwards or jump', () => {
    const result = validateCanonicalSession([line('user', 'a', { at: 100 }), line('user', 'b', { at: 50 }), line('user', 'c', { at: 50 + 3 * 3600 })], NOW);
    expect(codes(result.warnings)).toEqual(['OUT_OF_ORDER_TIMESTAMP', 'LARGE_TIME_GAP']);
    expect(result.warnings[1]!.message).toBe('Large time gap (180 minutes) between messages');
  });

  it('gives an empty list a valid result', () => {
    expect(validateCanonicalSession([], NOW)).toMatchObject({ valid: true, messageCount: 0, sessionId: '', provider: '' });
  });
});

describe('file validation', () => {
  const text = [JSON.stringify(line('user', 'a')), 'not json', JSON.stringify(line('assistant', 'b'))].join('\n\n');

  it('numbers non-blank lines and counts a line that is not JSON', () => {
    const result = validateCanonicalJsonl(text, {}, NOW);
    expect(result).toMatchObject({ valid: false, totalLines: 3, parsedLines: 2, invalidJSONLines: [2], validMessages: 2 });
    expect(result.errors[0]!.message).toMatch(/^JSON parse error: /);
  });

  it('stays valid when told to skip lines that are not JSON', () => {
    expect(validateCanonicalJsonl(text, { skipInvalidJSON: true }, NOW).valid).toBe(true);
  });

  it('stops at maxErrors', () => {
    const bad = jsonl([{ ...line('user', 'a'), uuid: '' }, { ...line('user', 'b'), uuid: '' }, { ...line('user', 'c'), uuid: '' }]);
    expect(validateCanonicalJsonl(bad, { maxErrors: 2 }, NOW).messageResults).toHaveLength(2);
  });

  it('adds the session errors with their lines', () => {
    const result = validateCanonicalJsonl(jsonl([line('user', [toolResult('missing', 'ok')])]), {}, NOW);
    expect(result.errors).toEqual([expect.objectContaining({ line: 1, message: '[ORPHAN_TOOL_RESULT] tool_result references tool_use_id "missing" which doesn\'t exist' })]);
  });
});
