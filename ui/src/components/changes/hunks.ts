// The back end writes each file's text as "Index:", a rule and "---"/"+++" lines without git's
// "a/" and "b/"; the diff library's own parser refuses that header. Only the hunk bodies are read
// here, and paths and change type come from the record.
import type { HunkData } from 'react-diff-view';
import type { FileDiff } from '../../shell/records';
import { LARGE_DIFF_MAX_BYTES, LARGE_DIFF_MAX_LINES } from './limits';

export type DiffType = 'add' | 'delete' | 'modify' | 'rename';

const DIFF_TYPES: Record<FileDiff['change_type'], DiffType> = {
  added: 'add',
  deleted: 'delete',
  modified: 'modify',
  renamed: 'rename',
};

export const diffTypeOf = (changeType: FileDiff['change_type']): DiffType => DIFF_TYPES[changeType] ?? 'modify';

/**
 * The hunk texts worth drawing: blank ones dropped, ones without both file lines or without a
 * hunk header dropped and logged, each ending in a line break.
 */
export function checkHunks(path: string, hunks: readonly string[]): { valid: string[]; invalid: number } {
  const valid: string[] = [];
  let invalid = 0;
  for (const hunk of hunks) {
    if (hunk.trim() === '') continue;
    if (!(hunk.includes('---') && hunk.includes('+++')) || !hunk.includes('@@')) {
      console.warn(`Invalid hunk format for ${path}:`, hunk.slice(0, 200));
      invalid += 1;
      continue;
    }
    valid.push(hunk.endsWith('\n') ? hunk : `${hunk}\n`);
  }
  return { valid, invalid };
}

const HUNK_HEADER = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

/**
 * The hunks of one file's unified-diff text. A hunk reads exactly as many lines as its header
 * counts, so a body line that looks like a header ("--- x" deleted) stays a change.
 */
export function parseHunkBodies(text: string): HunkData[] {
  const lines = text.split('\n').map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  if (text.endsWith('\n')) lines.pop(); // the break ends the last line; no empty line follows it
  const hunks: HunkData[] = [];
  let i = 0;
  while (i < lines.length) {
    const header = HUNK_HEADER.exec(lines[i] ?? '');
    i += 1;
    if (!header) continue;
    const hunk: HunkData = {
      content: header[0],
      oldStart: Number(header[1]),
      oldLines: header[2] === undefined ? 1 : Number(header[2]),
      newStart: Number(header[3]),
      newLines: header[4] === undefined ? 1 : Number(header[4]),
      changes: [],
    };
    let oldLine = hunk.oldStart;
    let newLine = hunk.newStart;
    let oldLeft = hunk.oldLines;
    let newLeft = hunk.newLines;
    while (i < lines.length && (oldLeft > 0 || newLeft > 0)) {
      const line = lines[i] ?? '';
      const mark = line[0];
      const content = line.slice(1);
      if (mark === '+' && newLeft > 0) {
        hunk.changes.push({ type: 'insert', content, lineNumber: newLine++, isInsert: true });
        newLeft -= 1;
      } else if (mark === '-' && oldLeft > 0) {
        hunk.changes.push({ type: 'delete', content, lineNumber: oldLine++, isDelete: true });
        oldLeft -= 1;
      } else if ((mark === ' ' || line === '') && oldLeft > 0 && newLeft > 0) {
        // An empty line is a context line whose leading blank was trimmed on the way.
        hunk.changes.push({ type: 'normal', content, oldLineNumber: oldLine++, newLineNumber: newLine++, isNormal: true });
        oldLeft -= 1;
        newLeft -= 1;
      } else if (mark !== '\\') {
        break; // the text ends early or runs on past what the header counted
      }
      i += 1;
    }
    hunks.push(hunk);
  }
  return hunks;
}

/**
 * A file's text as the lines the hunks number: a final line break starts no further line, and a
 * carriage return before a break is dropped as the hunk lines drop it.
 */
export function sourceLines(text: string): string[] {
  if (text === '') return [];
  const lines = text.split('\n').map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  if (text.endsWith('\n')) lines.pop();
  return lines;
}

/** Both kinds of size that make a file too large to draw at once. */
export function isLargeDiff(diff: Pick<FileDiff, 'stats' | 'hunks'>): boolean {
  if (diff.stats.additions + diff.stats.deletions > LARGE_DIFF_MAX_LINES) return true;
  let bytes = 0;
  for (const hunk of diff.hunks) bytes += utf8Length(hunk);
  return bytes > LARGE_DIFF_MAX_BYTES;
}

function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff) {
      bytes += 4; // a surrogate pair is one four-byte character
      i += 1;
    } else bytes += 3;
  }
  return bytes;
}
