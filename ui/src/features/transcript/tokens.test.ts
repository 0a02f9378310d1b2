import { describe, expect, it } from 'vitest';
import { line, toolResult, toolUse } from '../../analytics/testing';
import { messagesOf, timelineOf } from './testing';
import {
  axisTicks,
  cachedTokenSummary,
  chartBars,
  type ChartRow,
  chartRows,
  gaugeColour,
  messagesTokenSummary,
  monotonePath,
  tickLabel,
  tokenRows,
  type TokenRow,
  tokenSummary,
  MAX_BARS,
} from './tokens';

const usage = (input: number, output: number, cacheRead = 0) => ({
  input_tokens: input,
  output_tokens: output,
  cache_read_input_tokens: cacheRead,
  cache_creation_input_tokens: 10,
});

describe('token rows', () => {
  it('one response written as thinking, text and tool lines is one row at its first line with the last usage', () => {
    // The shape Claude Code writes: one line per content block, each with the requestId and a copy of the usage.
    const lines = [
      line('user', 'fix it', { uuid: 'u1' }),
      line('assistant', [{ type: 'thinking', thinking: 'look first' }], { uuid: 'a1', requestId: 'req_1', usage: usage(9, 1, 500) }),
      line('assistant', [{ type: 'text', text: 'Running the tests.' }], { uuid: 'a2', requestId: 'req_1', usage: usage(9, 1, 500) }),
      line('assistant', [toolUse('t1', 'Bash', { command: 'npm test' })], { uuid: 'a3', requestId: 'req_1', usage: usage(9, 240, 500) }),
      line('user', [toolResult('t1', 'ok')], { uuid: 'u2' }),
      line('assistant', 'Done.', { uuid: 'a4', requestId: 'req_2', usage: usage(3, 7, 900) }),
      line('assistant', 'No request id.', { uuid: 'a5', usage: usage(1, 2) }),
    ];
    const rows = tokenRows(timelineOf(lines).items);
    expect(rows.map((r) => [r.messageId, r.index, r.input, r.output, r.cacheRead, r.total])).toEqual([
      ['u1', 0, 0, 0, 0, 0],
      ['a1', 1, 9, 240, 500, 249],
      ['u2', 2, 0, 0, 0, 0],
      ['a4', 3, 3, 7, 900, 10],
      ['a5', 4, 1, 2, 0, 3],
    ]);
  });

  it('without request ids the lines of one message id are one row', () => {
    const ofReply = (id: string) => ({ providerMetadata: { messageId: id } });
    const lines = [
      line('assistant', [{ type: 'thinking', thinking: 'hm' }], { uuid: 'b1', usage: usage(4, 1), ...ofReply('msg_1') }),
      line('assistant', [toolUse('t1', 'Read')], { uuid: 'b2', usage: usage(4, 30), ...ofReply('msg_1') }),
      line('user', [toolResult('t1', 'ok')], { uuid: 'u1' }),
      line('assistant', 'Done.', { uuid: 'b3', usage: usage(6, 2), ...ofReply('msg_2') }),
      // A reply whose usage stands on its first line only.
      line('assistant', 'First part.', { uuid: 'c1', usage: usage(8, 5), ...ofReply('msg_3') }),
      line('assistant', 'Second part.', { uuid: 'c2', ...ofReply('msg_3') }),
    ];
    const rows = tokenRows(timelineOf(lines).items);
    expect(rows.map((r) => [r.messageId, r.input, r.output])).toEqual([
      ['b1', 4, 30],
      ['u1', 0, 0],
      ['b3', 6, 2],
      ['c1', 8, 5],
    ]);
  });
});

describe('carried cache', () => {
  const row = (cacheRead: number, total: number, index: number): TokenRow => ({
    messageId: `m${index}`,
    index,
    input: total,
    output: 0,
    cacheCreation: 0,
    cacheRead,
    total,
  });

  it('carries the latest non-zero read and drops rows with nothing to draw', () => {
    const { rows, current } = chartRows([row(0, 5, 0), row(5_000, 5, 1), row(0, 5, 2), row(7_000, 5, 3)]);
    expect(rows.map((r) => r.carried)).toEqual([0, 5_000, 5_000, 7_000]);
    expect(current).toBe(7_000);
    const sparse = chartRows([row(0, 0, 0), row(0, 4, 1), row(300, 0, 2), row(0, 0, 3)]);
    expect(sparse.rows.map((r) => r.messageId)).toEqual(['m1', 'm2', 'm3']);
  });
});

describe('axis', () => {
  it.each([
    [1_000, [0, 250, 500, 750, 1_000]],
    [1_001, [0, 500, 1_000, 1_500]],
    [5_000, [0, 1_000, 2_000, 3_000, 4_000, 5_000]],
    [12_000, [0, 5_000, 10_000, 15_000]],
    [25_001, [0, 10_000, 20_000, 30_000]],
  ])('a largest value of %i', (max, ticks) => expect(axisTicks(max)).toEqual(ticks));

  it.each([
    [750, '750'],
    [1_000, '1k'],
    [25_000, '25k'],
    [1_499, '1k'],
    [1_500, '1.5k'],
    [2_500, '2.5k'],
  ])('labels %i as %s', (value, label) => expect(tickLabel(value)).toBe(label));

  it('gives every tick of an axis its own label', () => {
    for (const max of [1_000, 1_001, 2_500, 2_501, 5_000, 25_000, 180_000]) {
      const labels = axisTicks(max).map(tickLabel);
      expect(new Set(labels).size, `a largest value of ${max}: ${labels.join(' ')}`).toBe(labels.length);
    }
  });

  it.each([
    [99_999, '#22C55E'],
    [100_000, '#F59E0B'],
    [149_999, '#F59E0B'],
    [150_000, '#EF4444'],
  ])('a cached context of %i is %s', (cached, colour) => expect(gaugeColour(cached)).toBe(colour));
});

describe('cached context line', () => {
  /** The path's points: its start, then each curve's two control points and its end. */
  const numbers = (path: string) => [...path.matchAll(/-?[\d.]+,-?[\d.]+/g)].map((m) => m[0].split(',').map(Number));

  it.each([
    ['a saw tooth', [0, 90, 10, 80, 80, 0]],
    ['a climb with a flat stretch', [0, 5, 5, 5, 40, 41]],
    ['one point', [7]],
    ['two points', [3, 60]],
  ])('%s: the line passes through every point and never leaves the heights of the two it joins', (_name, heights) => {
    const points = heights.map((y, i) => [i * 12.5, y] as const);
    const drawn = numbers(monotonePath(points));
    expect(drawn.length).toBe(1 + 3 * (points.length - 1));
    points.forEach(([x, y], i) => expect(drawn[i * 3]).toEqual([x, y]));
    for (let i = 0; i + 1 < points.length; i++) {
      const low = Math.min(points[i]![1], points[i + 1]![1]);
      const high = Math.max(points[i]![1], points[i + 1]![1]);
      for (const [, y] of drawn.slice(i * 3 + 1, i * 3 + 3)) expect(y! >= low - 0.05 && y! <= high + 0.05).toBe(true);
    }
  });

  it('no points draw nothing', () => expect(monotonePath([])).toBe(''));
});

describe('chart bars', () => {
  const rows = (count: number): ChartRow[] =>
    Array.from({ length: count }, (_, i) => ({
      messageId: `m${i}`,
      index: i * 2,
      input: i,
      output: 10,
      cacheCreation: 1,
      cacheRead: 100 + i,
      total: i + 10,
      carried: 100 + i,
    }));
  const sum = (list: { input: number; output: number }[]) => list.reduce((t, r) => t + r.input + r.output, 0);

  it.each([
    ['fewer rows than bars: one bar per row', 5, 10, 5],
    ['as many rows as bars', 10, 10, 10],
    ['one row more than bars: stretches of two', 11, 10, 6],
    ['many more rows: never more bars than the bound', 20_001, 200, 199],
    ['no rows', 0, 10, 0],
  ])('%s', (_name, count, maxBars, expected) => {
    const source = rows(count);
    const bars = chartBars(source, maxBars);
    expect(bars).toHaveLength(expected);
    // Every token is in a bar, the stretches follow each other, and a bar's click and cache
    // line are its last row's.
    expect(sum(bars)).toBe(sum(source));
    bars.forEach((bar, i) => {
      const last = source.find((row) => row.index === bar.through)!;
      expect(bar.messageId).toBe(last.messageId);
      expect(bar.carried).toBe(last.carried);
      if (i > 0) expect(bar.index).toBe(bars[i - 1]!.through + 2);
    });
    if (count > 0) expect([bars[0]!.index, bars.at(-1)!.through]).toEqual([0, (count - 1) * 2]);
  });

  it('a single-row bar is the row itself', () => {
    const [row] = rows(1);
    expect(chartBars([row!], 10)).toEqual([{ ...row, through: row!.index }]);
  });

  it('the summary says when bars stand for stretches, and is made once per list of items', () => {
    const lines = Array.from({ length: 30 }, (_, i) =>
      line('assistant', `reply ${i}`, { uuid: `a${i}`, requestId: `req_${i}`, usage: usage(i + 1, 2, 1_000 + i) }),
    );
    const { items } = timelineOf(lines);
    const whole = tokenSummary(items, 50);
    expect([whole.bars.length, whole.stretched, whole.current, whole.maxTotal]).toEqual([30, false, 1_029, 32]);
    const stretched = tokenSummary(items, 10);
    expect([stretched.bars.length, stretched.stretched, stretched.maxCarried]).toEqual([10, true, 1_029]);
    expect(cachedTokenSummary(items)).toBe(cachedTokenSummary(items));
    expect(cachedTokenSummary([...items])).not.toBe(cachedTokenSummary(items));
  });
});

describe('the summary made from the messages alone', () => {
  const reply = (uuid: string, requestId: string, input: number, output: number, cacheRead: number, extra = {}) =>
    line('assistant', `reply ${uuid}`, { uuid, requestId, usage: usage(input, output, cacheRead), ...extra });
  const call = (uuid: string, id: string, requestId?: string) =>
    line('assistant', [toolUse(id, 'Bash')], { uuid, ...(requestId && { requestId, usage: usage(2, 5, 300) }) });
  const result = (uuid: string, id: string, extra = {}) => line('user', [toolResult(id, 'ok')], { uuid, ...extra });
  const boundary = (uuid: string) =>
    line('meta', 'Conversation compacted', { uuid, isMeta: true, providerMetadata: { compaction: { trigger: 'auto', preTokens: 900 } } });
  // A summary line that carries usage: counted, it would move the chart.
  const summaryLine = (uuid: string) =>
    line('user', 'This session is being continued…', { uuid, usage: usage(50, 60, 70), providerMetadata: { isCompactSummary: true } });
  const side = { isSidechain: true };

  it.each([
    ['one reply written as several lines, and repeated', [reply('a1', 'r1', 1, 2, 10), reply('a2', 'r1', 1, 9, 10), line('user', 'next'), reply('a3', 'r1', 1, 12, 10)]],
    [
      'a result moved next to its call, past rows between them',
      [call('t1', 'c1', 'r1'), reply('a1', 'r2', 3, 4, 500), result('u1', 'c1'), reply('a2', 'r3', 5, 6, 0)],
    ],
    ['a result before its call, and two results for one call', [result('u1', 'c1'), call('t1', 'c1'), result('u2', 'c1'), result('u3', 'c1'), reply('a1', 'r1', 1, 1, 40)]],
    [
      'a sub-agent\'s lines after the call that started it',
      [call('t1', 'c1', 'r1'), line('user', 'agent prompt', side), reply('s1', 'r2', 7, 8, 90, side), result('u1', 'c1'), reply('a1', 'r3', 1, 1, 0)],
    ],
    ['a compaction whose summary is folded under it', [reply('a1', 'r1', 1, 2, 100), boundary('b1'), summaryLine('s1'), reply('a2', 'r2', 3, 4, 0)]],
    ['a summary without a boundary, and a boundary without a summary', [summaryLine('s1'), boundary('b1'), reply('a1', 'r1', 1, 2, 3), boundary('b2')]],
    ['messages without usage or a reply of their own', [line('user', 'hi'), line('assistant', 'no usage'), line('meta', 'note', { isMeta: true }), reply('a1', 'r1', 0, 0, 0)]],
  ])('%s: the same as the timeline\'s', (_name, lines) => {
    const { items } = timelineOf(lines);
    for (const maxBars of [MAX_BARS, 2]) expect(messagesTokenSummary(messagesOf(lines), maxBars)).toEqual(tokenSummary(items, maxBars));
  });
});
