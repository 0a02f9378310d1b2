import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { SESSION_LIST_ORDER_SQL, SESSION_LIST_SELECT_SQL } from '../../lib/sql';
import { formatActiveDuration, formatDuration, formatShortDate, formatSize, formatTimeOfDay, latestCommitShown, sessionTimes } from './format';
import {
  applyChanges,
  dateCondition,
  entriesOf,
  listEntries,
  SentLists,
  sessionListStatement,
  toSessionListEntry,
  type ListReply,
} from './listQuery';
import { readInWorker } from './useLocalSessions';
import type { DateFilterValue, SessionListFilters } from './types';

// Bounds are local calendar days: pin a zone with daylight saving (changes 2026-03-08 and 2026-11-01).
beforeAll(() => {
  vi.stubEnv('TZ', 'America/New_York');
});
afterAll(() => {
  vi.unstubAllEnvs();
});

const at = (iso: string) => new Date(iso);
const utc = (ms: number) => new Date(ms).toISOString();

describe('session list statement', () => {
  const now = at('2026-03-11T16:00:00Z'); // Wednesday, noon local
  const cases: [string, SessionListFilters, string[], number][] = [
    ['no filter', {}, [], 0],
    ['provider', { provider: 'codex' }, ['s.provider = ?'], 1],
    ['project', { projectId: 'p1' }, ['s.project_id = ?'], 1],
    ['provider and project', { provider: 'codex', projectId: 'p1' }, ['s.provider = ?', 's.project_id = ?'], 2],
    ['date only', { dateFilter: { option: 'today' } }, ['(s.session_end_time >= ? OR'], 2],
    ['provider and date', { provider: 'codex', dateFilter: { option: 'last24hrs' } }, ['s.provider = ?', '(s.session_end_time >= ? OR'], 3],
    [
      'project and range',
      { projectId: 'p1', dateFilter: { option: 'range', range: { from: '2026-03-01', to: '2026-03-02' } } },
      ['s.project_id = ?', '((s.session_end_time >= ? AND s.session_end_time <= ?)'],
      5,
    ],
    [
      'all three',
      { provider: 'cursor', projectId: 'p1', dateFilter: { option: 'yesterday' } },
      ['s.provider = ?', 's.project_id = ?', '((s.session_end_time >= ? AND s.session_end_time < ?)'],
      6,
    ],
    ['"all" dates add nothing', { provider: 'codex', dateFilter: { option: 'all' } }, ['s.provider = ?'], 1],
    ['a range without dates adds nothing', { dateFilter: { option: 'range' } }, [], 0],
  ];
  it.each(cases)('%s', (_name, filters, conditions, paramCount) => {
    const { sql, params } = sessionListStatement(filters, now);
    expect(sql.startsWith(SESSION_LIST_SELECT_SQL)).toBe(true);
    expect(sql.endsWith(SESSION_LIST_ORDER_SQL)).toBe(true);
    const where = sql.slice(SESSION_LIST_SELECT_SQL.length, -SESSION_LIST_ORDER_SQL.length).trim();
    if (conditions.length === 0) expect(where).toBe('');
    else {
      expect(where.startsWith('WHERE ')).toBe(true);
      let from = 0;
      for (const condition of conditions) {
        const found = where.indexOf(condition, from);
        expect(found, condition).toBeGreaterThanOrEqual(from);
        from = found + condition.length;
      }
      expect(where).not.toMatch(/^WHERE AND|AND AND/);
    }
    expect(params).toHaveLength(paramCount);
    expect((sql.match(/\?/g) ?? []).length).toBe(paramCount);
  });

  it('keeps a hostile project id and provider out of the statement text', () => {
    const hostile = "x' OR 1=1 --";
    const { sql, params } = sessionListStatement({ provider: hostile, projectId: hostile }, now);
    expect(sql).not.toContain(hostile);
    expect(sql).not.toContain("'");
    expect(params).toEqual([hostile, hostile]);
  });
});

describe('date bounds in local time', () => {
  const bounds = (filter: DateFilterValue, now: Date) => dateCondition(filter, now)?.params.map(utc);
  it.each<[string, DateFilterValue, string, string[] | undefined]>([
    ['"all"', { option: 'all' }, '2026-03-11T16:00:00Z', undefined],
    ['last 24 hours', { option: 'last24hrs' }, '2026-03-11T16:00:00Z', ['2026-03-10T16:00:00.000Z', '2026-03-10T16:00:00.000Z']],
    // Local midnight after the spring change is 04:00 UTC, not 05:00.
    ['today after the change', { option: 'today' }, '2026-03-11T16:00:00Z', ['2026-03-11T04:00:00.000Z', '2026-03-11T04:00:00.000Z']],
    // This week's Sunday is the day of the change: its midnight is still standard time.
    ['this week across the change', { option: 'this-week' }, '2026-03-11T16:00:00Z', ['2026-03-08T05:00:00.000Z', '2026-03-08T05:00:00.000Z']],
    [
      'last week ends where this week starts',
      { option: 'last-week' },
      '2026-03-11T16:00:00Z',
      ['2026-03-01T05:00:00.000Z', '2026-03-08T05:00:00.000Z', '2026-03-01T05:00:00.000Z', '2026-03-08T05:00:00.000Z'],
    ],
    [
      'yesterday is the 25-hour day of the autumn change',
      { option: 'yesterday' },
      '2026-11-02T15:00:00Z',
      ['2026-11-01T04:00:00.000Z', '2026-11-02T05:00:00.000Z', '2026-11-01T04:00:00.000Z', '2026-11-02T05:00:00.000Z'],
    ],
    [
      'this week on a Sunday starts today',
      { option: 'this-week' },
      '2026-03-08T18:00:00Z',
      ['2026-03-08T05:00:00.000Z', '2026-03-08T05:00:00.000Z'],
    ],
    [
      'a one-day range covers the whole local day',
      { option: 'range', range: { from: '2026-03-08', to: '2026-03-08' } },
      '2026-03-11T16:00:00Z',
      ['2026-03-08T05:00:00.000Z', '2026-03-09T03:59:59.999Z', '2026-03-08T05:00:00.000Z', '2026-03-09T03:59:59.999Z'],
    ],
    ['a range with an impossible date adds nothing', { option: 'range', range: { from: '2026-02-30', to: '2026-03-01' } }, '2026-03-11T16:00:00Z', undefined],
  ])('%s', (_name, filter, now, expected) => {
    expect(bounds(filter, at(now))).toEqual(expected);
  });

  it('puts a session ended yesterday at 23:59:59.999 in "yesterday" and not in "today"', () => {
    const now = at('2026-03-11T16:00:00Z');
    const ended = new Date(2026, 2, 10, 23, 59, 59, 999).getTime();
    const [yStart, yEnd] = dateCondition({ option: 'yesterday' }, now)!.params as [number, number];
    const [todayStart] = dateCondition({ option: 'today' }, now)!.params as [number];
    expect(ended >= yStart && ended < yEnd).toBe(true);
    expect(ended >= todayStart).toBe(false);
  });
});

describe('list entry from a row', () => {
  const row = {
    id: 'r1',
    session_id: 's1',
    provider: 'claude-code',
    file_path: '/p/s1.jsonl',
    project_name: 'demo',
    session_start_time: Date.UTC(2026, 0, 2, 3, 4, 5),
    session_end_time: null,
    file_size: 2048,
    duration_ms: 0,
    ai_model_quality_score: 0,
    synced_to_server: 1,
  };
  const now = at('2026-03-11T16:00:00Z');

  it('fills defaults and reads stored zeros as missing', () => {
    const entry = toSessionListEntry(row, now);
    expect(entry).toMatchObject({
      fileName: '',
      projectName: 'demo',
      projectId: null,
      sessionStartTime: '2026-01-02T03:04:05.000Z',
      sessionEndTime: null,
      durationMs: null,
      aiModelQualityScore: null,
      processingStatus: 'pending',
      coreMetricsStatus: 'pending',
      assessmentStatus: 'not_started',
      syncedToServer: true,
      createdAt: now.toISOString(),
      userId: '',
    });
    expect(entry.metrics).toBeUndefined();
    expect(toSessionListEntry({ ...row, project_name: null }, now).projectName).toBe('Unknown Project');
  });

  it('lists a row whose AI JSON does not parse with those fields null, and logs it', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const entry = toSessionListEntry(
      { ...row, ai_model_metadata: '{"intent":', ai_model_phase_analysis: '{"phases":[]}' },
      now,
    );
    expect(entry.aiModelMetadata).toBeNull();
    expect(entry.aiModelPhaseAnalysis).toEqual({ phases: [] });
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('ai_model_metadata'), expect.anything());
    warn.mockRestore();
  });

  it('carries the metrics summary only with one of its key columns, and warns when completed without', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const withMetrics = toSessionListEntry({ ...row, read_write_ratio: 0, used_plan_mode: 1, used_todo_tracking: 0 }, now);
    expect(withMetrics.metrics).toMatchObject({ read_write_ratio: 0, used_plan_mode: true, used_todo_tracking: false });
    toSessionListEntry({ ...row, core_metrics_status: 'completed' }, now);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("Session s1 has core_metrics_status='completed' but NO metrics"));
    warn.mockRestore();
  });
});

describe('card formats', () => {
  it.each<[number | null | undefined, string]>([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [2 * 1024 ** 2, '2 MB'],
    [1.25 * 1024 ** 3, '1.3 GB'],
    [5 * 1024 ** 4, '5120 GB'],
    [null, ''],
    [undefined, ''],
  ])('size %s reads %j', (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it.each<[number | null, string, string]>([
    [null, 'N/A', '0m'],
    [0, 'N/A', '0m'],
    [45_000, '45s', '0m'],
    [200_000, '3m 20s', '3m'],
    [3_600_000, '1h 0m', '1h 0m'],
    [7_500_000, '2h 5m', '2h 5m'],
  ])('duration %s reads %j on a card and %j on a live card', (ms, card, live) => {
    expect(formatDuration(ms)).toBe(card);
    expect(formatActiveDuration(ms)).toBe(live);
  });

  it.each<[string, string, string | null, { times: string; date: string }]>([
    ['same day', '2025-03-10T13:00:00Z', '2025-03-10T14:00:06Z', { times: '9:00:00 AM → 10:00:06 AM', date: 'Mar 10' }],
    // The UTC dates differ, the local ones do not.
    ['same local day', '2025-03-10T13:00:00Z', '2025-03-11T03:00:00Z', { times: '9:00:00 AM → 11:00:00 PM', date: 'Mar 10' }],
    ['resumed weeks later', '2025-03-10T13:00:00Z', '2025-05-01T14:00:06Z', { times: 'Mar 10, 9:00:00 AM → May 1, 10:00:06 AM', date: '' }],
    ['over the new year', '2024-12-31T23:00:00Z', '2025-01-01T15:00:00Z', { times: 'Dec 31, 2024, 6:00:00 PM → Jan 1, 2025, 10:00:00 AM', date: '' }],
    ['no end', '2025-03-10T13:00:00Z', null, { times: '9:00:00 AM → N/A', date: 'Mar 10' }],
  ])('times of a session: %s', (_name, start, end, shown) => expect(sessionTimes(start, end)).toEqual(shown));

  it.each([
    '2025-03-10T13:00:00Z',
    '2025-03-09T06:59:59Z',
    '2024-12-31T23:59:59.999Z',
    '2026-11-01T05:30:00Z',
    '1999-07-04T00:00:00Z',
  ])('%s reads as the browser\'s own date and time texts', (iso) => {
    const date = new Date(iso);
    const later = new Date(date.getTime() + 400 * 86_400_000);
    expect(formatTimeOfDay(iso)).toBe(date.toLocaleTimeString());
    expect(formatShortDate(iso)).toBe(date.toLocaleDateString('en-US', { month: 'short', day: 'numeric' }));
    const year = (d: Date) => d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
    expect(sessionTimes(iso, later.toISOString()).times).toBe(
      `${year(date)}, ${date.toLocaleTimeString()} → ${year(later)}, ${later.toLocaleTimeString()}`,
    );
  });

  it.each<[string | null, string | null]>([
    [null, null],
    ['abcdef1999', null],
    ['1234567aaa', '1234567'],
  ])('latest commit %j after abcdef1 shows %j', (latest, shown) => expect(latestCommitShown('abcdef1000', latest)).toBe(shown));
});

describe('the list read off the page', () => {
  const rows = [
    { id: '1', session_id: 's1', provider: 'codex', file_path: '/a', session_end_time: 1_700_000_000_000 },
    { id: '2', session_id: 's2', provider: 'cursor', file_path: null, response_latency_ms: 12 },
  ];
  const now = new Date(1_800_000_000_000);
  const bytes = (text: string) => [new TextEncoder().encode(text.slice(0, 7)), new TextEncoder().encode(text.slice(7))];

  it.each<[string, string, ListReply]>([
    [
      'a reply of rows gives the entries the page makes',
      JSON.stringify(rows),
      { kind: 'entries', entries: rows.map((row) => toSessionListEntry(row, now)) },
    ],
    ['a reply that is no JSON is asked again by the page', '{"truncated', { kind: 'unfetched' }],
    ['a reply that is no list is asked again by the page', '"Query failed"', { kind: 'unfetched' }],
  ])('%s', (_name, reply, expected) => expect(listEntries(bytes(reply), now)).toEqual(expected));

  it('without a worker, or when it has no good reply, the page reads the list itself', async () => {
    const request = { request: { url: '/ipc/execute_sql', headers: {}, body: '{}' }, now: 0 };
    expect(await readInWorker(request)).toBeNull();
    class Unfetched {
      onmessage: ((event: { data: ListReply & { id: number } }) => void) | null = null;
      postMessage(job: { id: number }) {
        setTimeout(() => this.onmessage?.({ data: { id: job.id, kind: 'unfetched' } }));
      }
      terminate() {}
    }
    vi.stubGlobal('Worker', Unfetched);
    try {
      expect(await readInWorker(request)).toBeNull();
      expect(await readInWorker(null)).toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('a refresh of the list as changes to the page\'s copy', () => {
  const now = new Date(1_800_000_000_000);
  const row = (id: string, extra: Record<string, unknown> = {}) => ({
    id,
    session_id: `s${id}`,
    provider: 'claude-code',
    file_path: `/p/${id}.jsonl`,
    session_end_time: 1_700_000_000_000 + Number(id),
    core_metrics_status: 'pending',
    ...extra,
  });
  const done = { core_metrics_status: 'completed', response_latency_ms: 5, read_write_ratio: 0.5 };
  const rows = ['1', '2', '3', '4'].map((id) => row(id));

  /** The page's list after a first read of `before` and a refresh that reads `after`. */
  function refreshed(before: unknown[], after: unknown[]) {
    const sent = new SentLists();
    const first = sent.reply('list', null, entriesOf(before, now));
    if (first.kind !== 'entries' || first.version === undefined) throw new Error('the first reply is the list whole');
    const reply = sent.reply('list', first.version, entriesOf(after, now));
    const list = reply.kind === 'changes' ? applyChanges(first.entries, reply.order, reply.changed) : null;
    return { base: first.entries, reply, list };
  }

  it.each<[string, unknown[], unknown[], number]>([
    ['nothing changed', rows, rows, 0],
    ['one session got its metrics', rows, [rows[0], { ...rows[1], ...done }, rows[2], rows[3]], 1],
    ['the order changed', rows, [rows[2], rows[0], rows[1], rows[3]], 0],
    ['a session was added', rows, [row('9'), ...rows], 1],
    ['a session went away', rows, [rows[0], rows[2], rows[3]], 0],
    ['AI analysis changed', [row('1', { ai_model_metadata: '{"a":1}' })], [row('1', { ai_model_metadata: '{"a":2}' })], 1],
    [
      'a session listed twice (two metrics rows), the second changed',
      [row('1', done), row('1', done), rows[1]],
      [row('1', done), row('1', { ...done, response_latency_ms: 7 }), rows[1]],
      1,
    ],
    ['every session changed', rows, rows.map((r) => ({ ...r, ...done })), 4],
    ['empty to some', [], rows, 4],
    ['some to empty', rows, [], 0],
  ])('%s', (_name, before, after, sentCount) => {
    const { base, reply, list } = refreshed(before, after);
    expect(reply.kind).toBe('changes');
    if (reply.kind !== 'changes') return;
    expect(reply.changed).toHaveLength(sentCount);
    expect(list).toEqual(entriesOf(after, now));
    // What did not change is the page's own object, so it is not drawn again.
    for (const entry of list ?? []) {
      const old = base.find((b) => b.id === entry.id);
      if (old && !reply.changed.includes(entry)) expect(entry).toBe(old);
    }
    if (sentCount === 0 && after.length === before.length && after.every((r, i) => r === before[i])) expect(list).toBe(base);
  });

  it.each<[string, number | null, string]>([
    ['a page holding no copy', null, 'entries'],
    ['a page holding another version', 99, 'entries'],
  ])('%s gets the list whole', (_name, base, kind) => {
    const sent = new SentLists();
    sent.reply('list', null, entriesOf(rows, now));
    const reply = sent.reply('list', base, entriesOf(rows, now));
    expect(reply.kind).toBe(kind);
    if (reply.kind === 'entries') expect(reply.entries).toEqual(entriesOf(rows, now));
  });

  it('keeps lists apart, and forgets the ones asked for least lately', () => {
    const sent = new SentLists(2);
    const versions = ['a', 'b', 'c'].map((list) => sent.reply(list, null, entriesOf(rows, now)));
    const version = (at: number) => (versions[at] as { version: number }).version;
    expect(sent.reply('c', version(2), entriesOf(rows, now)).kind).toBe('changes');
    expect(sent.reply('a', version(0), entriesOf(rows, now)).kind).toBe('entries');
    expect(sent.reply('b', version(0), entriesOf(rows, now)).kind).toBe('entries');
  });

  it('does not apply changes that do not fit the copy', () => {
    expect(applyChanges([], Int32Array.of(0), [])).toBeNull();
    expect(applyChanges([], Int32Array.of(-2), [toSessionListEntry(rows[0]!, now)])).toBeNull();
  });

  it.each<[string, unknown[], string[]]>([
    ['a null row', [rows[0], null, rows[1]], ['1', '2']],
    ['a number and a text', [5, rows[0], 'row'], ['1']],
    ['a list in place of a row', [[1, 2], rows[2]], ['3']],
    ['only bad rows', [null, false], []],
  ])('a bad row loses only itself: %s', (_name, given, ids) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const bytes = [new TextEncoder().encode(JSON.stringify(given))];
    const reply = listEntries(bytes, now);
    expect(reply.kind === 'entries' && reply.entries.map((entry) => entry.id)).toEqual(ids);
    expect(warn).toHaveBeenCalledTimes(given.length - ids.length);
    warn.mockRestore();
  });
});
