import { describe, expect, it } from 'vitest';
import { decodeReply, ReplyLines } from './reply-bytes';

const COMMAND = 'get_session_content';

/** The lines ReplyLines hears of `body` cut into pieces of `size` bytes, or the error it throws. */
function heard(body: string, size: number): string[] | string {
  const bytes = new TextEncoder().encode(body);
  const lines: string[] = [];
  const reply = new ReplyLines(COMMAND, (line) => lines.push(line));
  try {
    for (let at = 0; at < bytes.length; at += size) reply.push(bytes.slice(at, at + size));
    reply.end();
  } catch (error) {
    return (error as Error).message;
  }
  return lines;
}

function whole(body: string): string[] | string {
  try {
    return decodeReply(COMMAND, [new TextEncoder().encode(body)]).split('\n');
  } catch (error) {
    return (error as Error).message;
  }
}

const SIZES = [1, 2, 3, 5, 64, 1 << 20];

describe('the lines of a reply read as its bytes come', () => {
  it.each([
    ['lines of JSON with quotes and escaped line ends', JSON.stringify('{"a":"x\\ny"}\n{"b":"\\"q\\""}\n')],
    ['backslashes before an n, odd and even runs', JSON.stringify('a\\nb\\\\nc\\\nd\\\\\ne')],
    ['a line end written as \\u000a, and other escapes', '"a\\u000ab\\u000A\\t\\/c\\nd"'],
    ['text outside ASCII, escaped and not', '"Prüfe → ✓\\n\\ud83d\\ude00 😀\\nend"'],
    ['white space around the string', ' \r\n\t"one\\ntwo" \n '],
    ['blank lines and a last line end', JSON.stringify('\n\n  \nx\n')],
    ['an empty string', '""'],
  ])('%s: the lines of the decoded whole', (_name, body) => {
    for (const size of SIZES) expect([size, heard(body, size)]).toEqual([size, whole(body)]);
  });

  it.each([
    ['not JSON', '{"a'],
    ['JSON but not a string', '{"a":1}'],
    ['a string cut short', '"abc\\ndef'],
    ['a string cut in an escape', '"abc\\'],
    ['more after the string', '"a" x'],
    ['two strings', '"a\\nb" "c"'],
    ['an unknown escape', '"a\\nb\\qc"'],
    ['a raw line end inside', '"a\nb"'],
    ['nothing', ''],
    ['white space only', '  \n'],
    ['null', 'null'],
  ])('%s: a malformed reply, as decoding the whole says', (_name, body) => {
    expect(whole(body)).toBe(`Command ${COMMAND} failed: malformed reply`);
    for (const size of SIZES) expect([size, heard(body, size)]).toEqual([size, whole(body)]);
  });
});
