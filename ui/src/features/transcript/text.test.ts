import { describe, expect, it } from 'vitest';
import { claudeMdNames, resultPreview, toolSummary, truncateText, unescapeText } from './text';

describe('truncation', () => {
  it('501 lines show 500 with one left out', () => {
    const text = Array.from({ length: 501 }, (_, i) => `line ${i}`).join('\n');
    const cut = truncateText(text);
    expect(cut.text.split('\n')).toHaveLength(500);
    expect([cut.cut, cut.hiddenLines]).toEqual([true, 1]);
  });

  it('a long single line is cut at 50,000 bytes without splitting a character', () => {
    // "é" is two bytes: 25,001 of them pass the limit, and byte 50,000 ends a character.
    const cut = truncateText('é'.repeat(25_001));
    expect(cut.text).toBe('é'.repeat(25_000));
    // An odd limit falls inside a character and steps back to its start.
    expect(truncateText('aé'.repeat(10), 500, 2).text).toBe('a');
    expect(truncateText('€'.repeat(3), 500, 4).text).toBe('€');
  });

  it('a text within both limits is left whole', () => {
    const text = `${'x'.repeat(49_999)}\n`;
    expect(truncateText(text)).toEqual({ text, cut: false, hiddenLines: 0 });
  });
});

describe('tool summary', () => {
  it.each([
    ['Bash', { command: 'ls -la' }, 'ls -la'],
    ['Bash', { command: ['ls'] }, undefined],
    ['Read', { filePath: '/a.ts' }, '/a.ts'],
    ['edit', { file_path: '/b.ts', filePath: '/c.ts' }, '/b.ts'],
    ['str_replace_editor', { command: 'view', path: '/d' }, 'view: /d'],
    ['str_replace_editor', { command: 'view' }, 'view'],
    ['MultiEdit', { file_path: '/e' }, '/e'],
    ['Grep', { pattern: 'TODO' }, 'TODO'],
    ['Task', { prompt: 'find callers' }, 'find callers'],
    ['Agent', { prompt: 'find callers' }, 'find callers'],
    ['WebFetch', { prompt: 'read it', url: 'https://x' }, 'read it'],
    ['TodoWrite', { todos: [] }, undefined],
    ['Read', null, undefined],
    // Codex's own tools.
    ['shell', { command: ['bash', '-lc', 'npm test -- --watch=false'], workdir: '/w' }, 'npm test -- --watch=false'],
    ['shell', { command: ['rg', '-n', 'retry delay', 'src'] }, "rg -n 'retry delay' src"],
    ['shell', { command: ["it's"] }, "'it'\\''s'"],
    ['shell', { command: [] }, undefined],
    ['shell', { command: ['ls', 3] }, undefined],
    ['local_shell', { command: ['/bin/bash', '-c', 'ls'] }, 'ls'],
    ['exec_command', { cmd: 'cargo build', workdir: '/w' }, 'cargo build'],
    ['exec_command', { cmd: ['git', 'status'] }, 'git status'],
    ['apply_patch', '*** Begin Patch\n*** Update File: README.md\n-# demo\n+# demo (retry 2s)\n*** Add File: src/retry.ts\n+x\n*** End Patch', 'Update README.md, Add src/retry.ts'],
    ['apply_patch', { input: '*** Begin Patch\n*** Delete File: old.ts\n*** End Patch' }, 'Delete old.ts'],
    ['apply_patch', 'not a patch', undefined],
  ])('%s %j', (name, input, summary) => expect(toolSummary(name, input)).toBe(summary));
});

describe('result preview', () => {
  it.each([
    ['short text', 'ok', 'ok'],
    ['long text', 'y'.repeat(101), `${'y'.repeat(100)}...`],
    ['list', [1, 2], 'Array with 2 items'],
    ['object of five keys', { e: 1, d: 2, c: 3, b: 4, a: 5 }, 'Object with 5 properties: e, d, c...'],
    ['object of two keys', { a: 1, b: 2 }, 'Object with 2 properties: a, b'],
    ['number', 42, '42'],
  ])('%s', (_name, content, preview) => expect(resultPreview(content)).toBe(preview));
});

describe('CLAUDE.md names', () => {
  it.each([
    ['two paths on one line count once', '/a/CLAUDE.md and /b/CLAUDE.md', ['/a/CLAUDE.md']],
    ['one path on each of two lines', '  ⎿ /a/CLAUDE.md\n│ - /b/claude.md', ['/a/CLAUDE.md', '/b/claude.md']],
    ['a bare name counts none', 'CLAUDE.md', []],
    ['a comment is dropped', '// see CLAUDE.md', []],
  ])('%s', (_name, text, names) => expect(claudeMdNames(text)).toEqual(names));
});

it('turns written-out escapes into characters, backslash pairs last', () => {
  expect(unescapeText('a\\nb\\tc\\rd\\\\e')).toBe('a\nb\tc\rd\\e');
});
