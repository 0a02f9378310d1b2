// Token rows of the chart: one per API response, the cache carried across rows, and the axis.
import { ReplyMap } from '../../analytics';
import { flatMessages, type Placed, timelineOrder } from './timeline';
import type { DisplayItem } from './types';

export const CONTEXT_WINDOW = 200_000;

export interface TokenRow {
  messageId: string;
  index: number;
  input: number;
  output: number;
  cacheCreation: number;
  cacheRead: number;
  total: number;
}

export interface ChartRow extends TokenRow {
  carried: number;
}

function rowOf(message: Placed, usageFrom: Placed, index: number): TokenRow {
  const usage = usageFrom.metadata.usage ?? {};
  const input = usage.input_tokens ?? 0;
  const output = usage.output_tokens ?? 0;
  return {
    messageId: message.id,
    index,
    input,
    output,
    cacheCreation: usage.cache_creation_input_tokens ?? 0,
    cacheRead: usage.cache_read_input_tokens ?? 0,
    total: input + output,
  };
}

/**
 * One row per API response in order; the lines of one response (same replyKey: request id, else
 * message id) each copy its usage, the last with the final output count, so they collapse into
 * one row at the first line with the usage of the last line that carries one. A line without
 * either is a row of its own.
 */
export function tokenRows(items: DisplayItem[]): TokenRow[] {
  return messageRows(flatMessages(items).map((item) => item.originalMessage));
}

interface Reply {
  /** The reply's last line that carries usage. */
  last: Placed | undefined;
  counted: boolean;
}

const newReply = (): Reply => ({ last: undefined, counted: false });

/** `tokenRows` of the messages in the timeline's order. */
function messageRows(messages: readonly Placed[]): TokenRow[] {
  // Each line's reply is looked up once, without a key made per line: a long session has tens of thousands.
  const replies = new ReplyMap<Reply>();
  const replyOf: (Reply | undefined)[] = new Array<Reply | undefined>(messages.length);
  for (let i = 0; i < messages.length; i++) {
    const metadata = messages[i]!.metadata;
    const reply = replies.entry(metadata, newReply);
    replyOf[i] = reply;
    // Only lines that carry usage: a provider may write a reply's usage on its first line alone.
    if (reply && metadata.usage) reply.last = messages[i];
  }
  const rows: TokenRow[] = [];
  for (let i = 0; i < messages.length; i++) {
    const message = messages[i]!;
    const reply = replyOf[i];
    if (reply) {
      if (reply.counted) continue;
      reply.counted = true;
    }
    rows.push(rowOf(message, reply?.last ?? message, rows.length));
  }
  return rows;
}

/** Each row with the latest non-zero cache read so far; the current context is the last carried value. */
export function chartRows(rows: TokenRow[]): { rows: ChartRow[]; current: number } {
  let carried = 0;
  const withCarried = rows.map((row): ChartRow => {
    if (row.cacheRead > 0) carried = row.cacheRead;
    // Field by field: a spread of each of a long session's rows was most of the chart's making.
    const { messageId, index, input, output, cacheCreation, cacheRead, total } = row;
    return { messageId, index, input, output, cacheCreation, cacheRead, total, carried };
  });
  return { rows: withCarried.filter((row) => row.total > 0 || row.carried > 0), current: carried };
}

export function axisTicks(max: number): number[] {
  const step = max <= 1_000 ? 250 : max <= 2_500 ? 500 : max <= 5_000 ? 1_000 : max <= 25_000 ? 5_000 : 10_000;
  const count = Math.ceil(max / step) + 1;
  return Array.from({ length: count }, (_, i) => i * step);
}

/**
 * An SVG path through `points` (in order of x) that bends smoothly and never overshoots: between
 * two points it stays within their heights, so a line of counts never dips below zero.
 */
export function monotonePath(points: readonly (readonly [number, number])[]): string {
  const at = (x: number, y: number) => `${Math.round(x * 10) / 10},${Math.round(y * 10) / 10}`;
  if (points.length === 0) return '';
  const secants: number[] = [];
  for (let i = 0; i + 1 < points.length; i++) {
    const [x0, y0] = points[i]!;
    const [x1, y1] = points[i + 1]!;
    secants.push(x1 === x0 ? 0 : (y1 - y0) / (x1 - x0));
  }
  const tangents = points.map((_, i) => {
    if (i === 0) return secants[0] ?? 0;
    if (i === points.length - 1) return secants[i - 1]!;
    const before = secants[i - 1]!;
    const after = secants[i]!;
    if (before * after <= 0) return 0;
    const h0 = points[i]![0] - points[i - 1]![0];
    const h1 = points[i + 1]![0] - points[i]![0];
    const blended = (before * h1 + after * h0) / (h0 + h1);
    return Math.sign(before) * Math.min(Math.abs(before), Math.abs(after), Math.abs(blended) / 2) * 2;
  });
  let path = `M${at(...points[0]!)}`;
  for (let i = 0; i + 1 < points.length; i++) {
    const [x0, y0] = points[i]!;
    const [x1, y1] = points[i + 1]!;
    const third = (x1 - x0) / 3;
    path += `C${at(x0 + third, y0 + tangents[i]! * third)} ${at(x1 - third, y1 - tangents[i + 1]! * third)} ${at(x1, y1)}`;
  }
  return path;
}

export function tickLabel(value: number): string {
  if (value < 1_000) return String(value);
  // A tick between two thousands (1,500 on a 500 step) keeps its tenth: rounded, it would read
  // as the next tick does.
  if (value % 1_000 !== 0 && value % 100 === 0) return `${value / 1_000}k`;
  return `${Math.round(value / 1_000)}k`;
}

export function gaugeColour(cached: number): string {
  if (cached < 100_000) return '#22C55E';
  if (cached < 150_000) return '#F59E0B';
  return '#EF4444';
}

export const gaugePercent = (cached: number) => Math.min((cached / CONTEXT_WINDOW) * 100, 100);

/** A bar of the chart: one response, or a stretch of responses from `index` to `through`. */
export interface ChartBar extends ChartRow {
  through: number;
}

/** The chart never draws more bars than this: a long session's responses share bars. */
export const MAX_BARS = 200;

export interface TokenSummary {
  bars: ChartBar[];
  /** The current context: the last cache read. */
  current: number;
  /** Whether a bar stands for more than one response. */
  stretched: boolean;
  maxTotal: number;
  maxCarried: number;
}

/**
 * At most `maxBars` bars from the rows: stretches of equal length in order, each with the sums of
 * its tokens, and the cache carried and the message of its last row (a click leads there).
 */
export function chartBars(rows: ChartRow[], maxBars = MAX_BARS): ChartBar[] {
  const size = Math.max(1, Math.ceil(rows.length / maxBars));
  const bars: ChartBar[] = [];
  for (let from = 0; from < rows.length; from += size) {
    const stretch = rows.slice(from, from + size);
    const last = stretch.at(-1)!;
    const sum = (key: 'input' | 'output' | 'cacheCreation') => stretch.reduce((total, row) => total + row[key], 0);
    const input = sum('input');
    const output = sum('output');
    bars.push({
      messageId: last.messageId,
      index: stretch[0]!.index,
      through: last.index,
      input,
      output,
      cacheCreation: sum('cacheCreation'),
      cacheRead: last.cacheRead,
      total: input + output,
      carried: last.carried,
    });
  }
  return bars;
}

export function tokenSummary(items: DisplayItem[], maxBars = MAX_BARS): TokenSummary {
  return summaryOf(tokenRows(items), maxBars);
}

/**
 * The summary the timeline of `messages` would give, without making the timeline: the chart can
 * be drawn long before a large transcript is laid out.
 */
export function messagesTokenSummary(messages: readonly Placed[], maxBars = MAX_BARS): TokenSummary {
  return summaryOf(messageRows(timelineOrder(messages)), maxBars);
}

function summaryOf(tokenRowsMade: TokenRow[], maxBars: number): TokenSummary {
  const { rows, current } = chartRows(tokenRowsMade);
  const bars = chartBars(rows, maxBars);
  let maxTotal = 0;
  let maxCarried = 0;
  for (const bar of bars) {
    maxTotal = Math.max(maxTotal, bar.total);
    maxCarried = Math.max(maxCarried, bar.carried);
  }
  return { bars, current, stretched: bars.length < rows.length, maxTotal, maxCarried };
}

// The items of a read stay the same object while the read is current: its summary is made once,
// however often the chart is drawn again (a return to the tab, a new order or filter).
const summaries = new WeakMap<DisplayItem[], TokenSummary>();

/** Keeps a summary made elsewhere (the viewer's worker) for `items`, so the page need not make it. */
export function keepTokenSummary(items: DisplayItem[], summary: TokenSummary): void {
  summaries.set(items, summary);
}

export function cachedTokenSummary(items: DisplayItem[]): TokenSummary {
  let summary = summaries.get(items);
  if (!summary) {
    summary = tokenSummary(items);
    summaries.set(items, summary);
  }
  return summary;
}
