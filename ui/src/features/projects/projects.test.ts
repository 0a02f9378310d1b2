import { describe, expect, it } from 'vitest';
import type { Project } from '../../shell';
import { withLastActivity } from './use-last-activity';

const project = (id: string, updatedAt: number): Project => ({
  id,
  name: id,
  githubRepo: null,
  cwd: `/work/${id}`,
  type: 'generic',
  createdAt: updatedAt,
  updatedAt,
  sessionCount: 1,
});

describe('last activity', () => {
  it('is the latest session time, newest first, whatever the project row says', () => {
    // "imported" was created last but worked on long ago; "quiet" has no session at all.
    const projects = [project('imported', 9_000), project('quiet', 8_000), project('busy', 1_000)];
    const rows = [
      { project_id: 'imported', last_activity: 2_000 },
      { project_id: 'busy', last_activity: '1970-01-01T00:00:05.000Z' },
      { project_id: 'gone', last_activity: 7_000 },
    ];
    expect(withLastActivity(projects, rows).map((p) => [p.id, p.lastActivity])).toEqual([
      ['busy', 5_000],
      ['imported', 2_000],
      ['quiet', null],
    ]);
  });

  it.each([
    ['digits as text', '4000', 4_000],
    ['no time at all', null, null],
    ['unreadable text', 'soon', null],
  ])('reads a stored time given as %s', (_name, value, expected) => {
    expect(withLastActivity([project('p', 1)], [{ project_id: 'p', last_activity: value }])[0]!.lastActivity).toBe(expected);
  });
});
