// The list statement from its fixed fragments, the date bounds, and one row made into an entry.
import {
  SESSION_BETWEEN_CONDITION,
  SESSION_LIST_ORDER_SQL,
  SESSION_LIST_SELECT_SQL,
  SESSION_PROJECT_CONDITION,
  SESSION_PROVIDER_CONDITION,
  SESSION_SINCE_CONDITION,
  SESSION_WITHIN_CONDITION,
} from '../../lib/sql';
import { replyText } from '../../lib/reply-bytes';
import type { CommandRequest } from '../../shell/transport';
import type { DateFilterValue, SessionListEntry, SessionListFilters, SessionMetricsSummary } from './types';

const DAY_MS = 86_400_000;

interface Condition {
  sql: string;
  params: number[];
}

/** Local midnight `days` after the calendar day of `now`; DST-safe, unlike subtracting milliseconds. */
const localMidnight = (now: Date, days = 0) => new Date(now.getFullYear(), now.getMonth(), now.getDate() + days).getTime();

/** A "YYYY-MM-DD" text as its local calendar day, or null when it is not one. */
function calendarDay(text: string | undefined): [number, number, number] | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? '');
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]) - 1, Number(match[3])];
  const date = new Date(year, month, day);
  return date.getFullYear() === year && date.getMonth() === month && date.getDate() === day ? [year, month, day] : null;
}

/** The date filter's condition and its bounds (epoch milliseconds, local time), or null for none. */
export function dateCondition(filter: DateFilterValue | undefined, now: Date): Condition | null {
  const since = (start: number): Condition => ({ sql: SESSION_SINCE_CONDITION, params: [start, start] });
  const between = (start: number, end: number): Condition => ({
    sql: SESSION_BETWEEN_CONDITION,
    params: [start, end, start, end],
  });
  const sunday = -now.getDay();
  switch (filter?.option) {
    case 'last24hrs':
      return since(now.getTime() - DAY_MS);
    case 'today':
      return since(localMidnight(now));
    case 'this-week':
      return since(localMidnight(now, sunday));
    case 'yesterday':
      return between(localMidnight(now, -1), localMidnight(now));
    case 'last-week':
      return between(localMidnight(now, sunday - 7), localMidnight(now, sunday));
    case 'range': {
      const from = calendarDay(filter.range?.from);
      const to = calendarDay(filter.range?.to);
      if (!from || !to) return null;
      const start = new Date(...from).getTime();
      const end = new Date(...to, 23, 59, 59, 999).getTime();
      return { sql: SESSION_WITHIN_CONDITION, params: [start, end, start, end] };
    }
    default:
      return null;
  }
}

/** The statement and its params; every filter value travels in params only. */
export function sessionListStatement(filters: SessionListFilters, now = new Date()): { sql: string; params: unknown[] } {
  const conditions: string[] = [];
  const params: unknown[] = [];
  if (filters.provider) {
    conditions.push(SESSION_PROVIDER_CONDITION);
    params.push(filters.provider);
  }
  if (filters.projectId) {
    conditions.push(SESSION_PROJECT_CONDITION);
    params.push(filters.projectId);
  }
  const date = dateCondition(filters.dateFilter, now);
  if (date) {
    conditions.push(date.sql);
    params.push(...date.params);
  }
  const where = conditions.length > 0 ? `WHERE ${conditions.join(' AND ')}\n` : '';
  return { sql: `${SESSION_LIST_SELECT_SQL}\n${where}${SESSION_LIST_ORDER_SQL}`, params };
}

type Row = Record<string, unknown>;

const present = (value: unknown) => value !== null && value !== undefined;
const text = (value: unknown): string | null => (present(value) ? String(value) : null);
const number = (value: unknown): number | null => {
  if (!present(value) || value === '') return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
};
const iso = (value: unknown): string | null => {
  const n = number(value);
  if (n === null) return null;
  const date = new Date(n);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
};

/** A stored JSON text; one that does not parse is listed as null so the rest of the list stands. */
function json(row: Row, column: string): unknown {
  const value = row[column];
  if (!present(value) || value === '') return null;
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch (error) {
    console.warn(`[useLocalSessions] Session ${String(row.session_id)} has ${column} that is not valid JSON:`, error);
    return null;
  }
}

function metricsSummary(row: Row): SessionMetricsSummary | undefined {
  if (!present(row.response_latency_ms) && !present(row.task_completion_time_ms) && !present(row.read_write_ratio))
    return undefined;
  return {
    response_latency_ms: number(row.response_latency_ms),
    task_completion_time_ms: number(row.task_completion_time_ms),
    read_write_ratio: number(row.read_write_ratio),
    input_clarity_score: number(row.input_clarity_score),
    task_success_rate: number(row.task_success_rate),
    iteration_count: number(row.iteration_count),
    process_quality_score: number(row.process_quality_score),
    used_plan_mode: number(row.used_plan_mode) === 1,
    used_todo_tracking: number(row.used_todo_tracking) === 1,
    interruption_rate: number(row.interruption_rate),
    session_length_minutes: number(row.session_length_minutes),
    error_count: number(row.error_count),
    fatal_errors: number(row.fatal_errors),
  };
}

export function toSessionListEntry(row: Row, now = new Date()): SessionListEntry {
  const metrics = metricsSummary(row);
  if (row.core_metrics_status === 'completed' && !metrics)
    console.warn(
      `[useLocalSessions] ⚠️  Session ${String(row.session_id)} has core_metrics_status='completed' but NO metrics in LEFT JOIN result!`,
    );
  return {
    id: String(row.id),
    sessionId: String(row.session_id),
    provider: String(row.provider),
    fileName: text(row.file_name) ?? '',
    filePath: text(row.file_path),
    userId: '',
    username: '',
    projectName: text(row.project_name) ?? 'Unknown Project',
    projectId: text(row.project_id),
    sessionStartTime: iso(row.session_start_time),
    sessionEndTime: iso(row.session_end_time),
    fileSize: number(row.file_size) ?? 0,
    durationMs: number(row.duration_ms) || null,
    processingStatus: text(row.processing_status) ?? 'pending',
    processedAt: iso(row.processed_at),
    coreMetricsStatus: text(row.core_metrics_status) ?? 'pending',
    coreMetricsProcessedAt: iso(row.core_metrics_processed_at),
    assessmentStatus: text(row.assessment_status) ?? 'not_started',
    assessmentCompletedAt: iso(row.assessment_completed_at),
    assessmentRating: text(row.assessment_rating),
    aiModelSummary: text(row.ai_model_summary),
    aiModelQualityScore: number(row.ai_model_quality_score) || null,
    aiModelMetadata: json(row, 'ai_model_metadata'),
    aiModelPhaseAnalysis: json(row, 'ai_model_phase_analysis'),
    createdAt: iso(row.created_at) ?? now.toISOString(),
    uploadedAt: iso(row.uploaded_at) ?? now.toISOString(),
    syncedToServer: number(row.synced_to_server) === 1,
    syncFailedReason: text(row.sync_failed_reason),
    cwd: text(row.cwd),
    gitBranch: text(row.git_branch),
    firstCommitHash: text(row.first_commit_hash),
    latestCommitHash: text(row.latest_commit_hash),
    ...(metrics ? { metrics } : {}),
  };
}

/** A row made into an entry; null, with a warning, for a row that cannot be one: it loses only itself. */
function entryOf(row: unknown, now: Date): SessionListEntry | null {
  try {
    if (row === null || typeof row !== 'object' || Array.isArray(row)) throw new Error('not a row');
    return toSessionListEntry(row as Row, now);
  } catch (error) {
    console.warn('[useLocalSessions] A session row could not be listed:', error);
    return null;
  }
}

/** The entries of the list statement's rows, in their order; a row that cannot be one is left out. */
export function entriesOf(rows: readonly unknown[], now: Date): SessionListEntry[] {
  const entries: SessionListEntry[] = [];
  for (const row of rows) {
    const entry = entryOf(row, now);
    if (entry) entries.push(entry);
  }
  return entries;
}

/** What the list's worker is given: the statement's request, and the page's clock. */
export interface ListRequest {
  request: CommandRequest;
  now: number;
}

/**
 * What the page's one list worker is given: a request, its number, the list's name (its query
 * key) and the version of that list the page holds (null for none).
 */
export interface ListJob extends ListRequest {
  id: number;
  list: string;
  base: number | null;
}

/**
 * The list whole, or as changes to the version the page holds: per place the index of the
 * base's entry that stands there unchanged (0 and up), or -1 - k for `changed[k]`.
 * "unfetched" when the request had no good reply (the page asks again, and says why).
 */
export type ListReply =
  | { kind: 'entries'; entries: SessionListEntry[]; version?: number }
  | { kind: 'changes'; version: number; order: Int32Array; changed: SessionListEntry[] }
  | { kind: 'unfetched' };

/** The entries of the statement's reply, a JSON array of rows; a reply that is not one is "unfetched". */
export function listEntries(bytes: Uint8Array[], now: Date): ListReply {
  let rows: unknown;
  try {
    rows = JSON.parse(replyText(bytes));
  } catch {
    return { kind: 'unfetched' };
  }
  if (!Array.isArray(rows)) return { kind: 'unfetched' };
  return { kind: 'entries', entries: entriesOf(rows, now) };
}

/** Whether two values made from JSON (and entries made of them) are the same. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  return keys.every((key) => Object.hasOwn(right, key) && sameValue(left[key], right[key]));
}

/**
 * `next` as changes to `base`: an entry the same as the base's one of the same id (the n-th of
 * that id, should a session have two metrics rows) refers to it; any other is sent.
 */
export function changesFrom(base: readonly SessionListEntry[], next: readonly SessionListEntry[]) {
  const places = new Map<string, number[]>();
  base.forEach((entry, at) => {
    const list = places.get(entry.id);
    if (list) list.push(at);
    else places.set(entry.id, [at]);
  });
  const seen = new Map<string, number>();
  const order = new Int32Array(next.length);
  const changed: SessionListEntry[] = [];
  next.forEach((entry, at) => {
    const nth = seen.get(entry.id) ?? 0;
    seen.set(entry.id, nth + 1);
    const was = places.get(entry.id)?.[nth];
    if (was !== undefined && sameValue(base[was], entry)) order[at] = was;
    else {
      order[at] = -1 - changed.length;
      changed.push(entry);
    }
  });
  return { order, changed };
}

/**
 * The list a "changes" reply stands for, made of `base`'s own entries where they did not change,
 * so the screens draw again only what did; `base` itself when nothing changed at all. Null when
 * the changes do not fit `base` (the page then asks for the list whole).
 */
export function applyChanges(
  base: readonly SessionListEntry[],
  order: Int32Array,
  changed: readonly SessionListEntry[],
): SessionListEntry[] | null {
  const entries: SessionListEntry[] = new Array(order.length);
  let same = order.length === base.length;
  for (let at = 0; at < order.length; at += 1) {
    const from = order[at]!;
    const entry = from >= 0 ? base[from] : changed[-1 - from];
    if (!entry) return null;
    entries[at] = entry;
    if (from !== at) same = false;
  }
  return same ? (base as SessionListEntry[]) : entries;
}

/** What a list worker sent last of each list, so that a refresh sends only what changed. */
export class SentLists {
  private readonly lists = new Map<string, { version: number; entries: SessionListEntry[] }>();
  private version = 0;

  /** `limit` lists are kept, the ones asked for last. */
  constructor(private readonly limit = 4) {}

  /** The reply for `entries` of `list` to a page holding version `base` of it. */
  reply(list: string, base: number | null, entries: SessionListEntry[]): ListReply {
    const held = this.lists.get(list);
    this.lists.delete(list);
    this.version += 1;
    this.lists.set(list, { version: this.version, entries });
    for (const name of this.lists.keys()) if (this.lists.size > this.limit) this.lists.delete(name);
    if (!held || base === null || held.version !== base) return { kind: 'entries', entries, version: this.version };
    return { kind: 'changes', version: this.version, ...changesFrom(held.entries, entries) };
  }
}
