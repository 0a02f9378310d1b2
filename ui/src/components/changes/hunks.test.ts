import { describe, expect, it, vi } from 'vitest';
import backend from './backendDiff.fixture.json';
import { checkHunks, isLargeDiff, parseHunkBodies } from './hunks';

// What get_session_git_diff answered for a working folder with an untracked file, a file changed
// in two places, a deleted file and a file with CRLF line ends.
const record = (path: string) => {
  const found = backend.find((diff) => diff.new_path === path);
  if (!found) throw new Error(`no record for ${path}`);
  return found;
};
const parsed = (path: string) => {
  const { valid } = checkHunks(path, record(path).hunks);
  return parseHunkBodies(valid.join(''));
};
const describeChanges = (hunks: ReturnType<typeof parseHunkBodies>) =>
  hunks.flatMap((hunk) =>
    hunk.changes.map((change) =>
      change.type === 'normal'
        ? `${change.oldLineNumber}/${change.newLineNumber} ${change.content}`
        : `${change.type === 'insert' ? '+' : '-'}${change.lineNumber} ${change.content}`,
    ),
  );
const rows = (path: string) => describeChanges(parsed(path));

describe('hunk bodies of the back end', () => {
  it('an untracked file is one hunk of insertions from line 1', () => {
    expect(parsed('new.ts').map(({ oldStart, oldLines, newStart, newLines }) => [oldStart, oldLines, newStart, newLines])).toEqual([
      [0, 0, 1, 2],
    ]);
    expect(rows('new.ts')).toEqual(['+1 export const x = 1;', '+2 export const y = 2;']);
  });

  it('a file changed in two places gives two hunks with their own line numbers', () => {
    const hunks = parsed('two.txt');
    expect(hunks.map((hunk) => hunk.content)).toEqual(['@@ -1,5 +1,5 @@', '@@ -25,6 +25,6 @@']);
    expect(rows('two.txt')).toContain('-2 line 2');
    expect(rows('two.txt')).toContain('+2 line 2 changed');
    expect(rows('two.txt')).toContain('-28 line 28');
    // The last line of the text has no line break of its own.
    expect(rows('two.txt').at(-1)).toBe('30/30 line 30');
  });

  it('a deleted file is all deletions, whatever its "+++" line names', () => {
    expect(rows('gone.txt')).toEqual(['-1 one', '-2 two']);
  });

  it('CRLF line ends do not reach the drawn text', () => {
    expect(rows('crlf.txt')).toEqual(['1/1 alpha', '-2 beta', '+2 BETA', '3/3 gamma']);
  });

  it('the library counts agree with the lines read', () => {
    for (const diff of backend) {
      const changes = parsed(diff.new_path).flatMap((hunk) => hunk.changes);
      expect([changes.filter((c) => c.type === 'insert').length, changes.filter((c) => c.type === 'delete').length]).toEqual([
        diff.stats.additions,
        diff.stats.deletions,
      ]);
    }
  });
});

describe('parseHunkBodies on hand-made text', () => {
  it.each([
    ['a deleted line that looks like a file line', '@@ -1,2 +1,1 @@\n---- x\n keep\n', ['-1 --- x', '2/1 keep']],
    ['a header without counts means one line', '@@ -3 +3 @@\n-a\n+b\n', ['-3 a', '+3 b']],
    ['"\\ No newline" notes are skipped', '@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n', ['-1 a', '+1 b']],
    ['an emptied context line is still context', '@@ -1,2 +1,2 @@\n\n-a\n+b\n', ['1/1 ', '-2 a', '+2 b']],
    ['a body cut short keeps what it has', '@@ -1,3 +1,3 @@\n x\n', ['1/1 x']],
  ])('%s', (_name, text, expected) => {
    const lines = describeChanges(parseHunkBodies(text));
    expect(lines).toEqual(expected);
  });
});

describe('checkHunks', () => {
  it('drops blank hunks and counts those without file lines or a header', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const good = '--- a\t\n+++ a\t\n@@ -1 +1 @@\n-x\n+y';
    const result = checkHunks('a', ['  \n', '@@ -1 +1 @@\n-x\n+y\n', '--- a\n+++ a\n-x\n', good]);
    expect(result).toEqual({ valid: [`${good}\n`], invalid: 2 });
    expect(warn).toHaveBeenCalledWith('Invalid hunk format for a:', expect.stringContaining('@@'));
    warn.mockRestore();
  });
});

describe('isLargeDiff', () => {
  it.each([
    ['5,000 changed lines', { additions: 2_500, deletions: 2_500 }, 'x', false],
    ['5,001 changed lines', { additions: 5_001, deletions: 0 }, 'x', true],
    ['exactly 1 MiB of text', { additions: 1, deletions: 0 }, 'x'.repeat(1024 * 1024), false],
    ['1 MiB of text counted in UTF-8 bytes', { additions: 1, deletions: 0 }, 'é'.repeat(512 * 1024 + 1), true],
  ])('%s', (_name, stats, hunk, large) => {
    expect(isLargeDiff({ stats, hunks: [hunk] })).toBe(large);
  });
});
