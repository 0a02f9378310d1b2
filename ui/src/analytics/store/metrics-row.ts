// The session's metrics row: one value per column, in the order of the insert statement.
import type { MetricRecord, MetricResult, MetricType } from '../metrics/base';

type Family = 'perf' | 'usage' | 'err' | 'eng' | 'qual' | 'git' | 'ctx';

const FAMILY_OF: Record<MetricType, Family> = {
  performance: 'perf',
  usage: 'usage',
  error: 'err',
  engagement: 'eng',
  quality: 'qual',
  'git-diff': 'git',
  'context-management': 'ctx',
};

type Value = string | number | null;
type Records = Partial<Record<Family, MetricRecord>>;

/** A value of the record, or of its metadata when the key starts with "metadata.". */
function pick(records: Records, family: Family, key: string): unknown {
  const record = records[family];
  if (!record) return undefined;
  return key.startsWith('metadata.') ? record.metadata?.[key.slice('metadata.'.length)] : record[key];
}

const value = (family: Family, key: string) => (r: Records): Value => {
  const v = pick(r, family, key);
  return typeof v === 'number' || typeof v === 'string' ? v : null;
};
const bool = (family: Family, key: string) => (r: Records): Value => {
  const v = pick(r, family, key);
  return typeof v === 'boolean' ? (v ? 1 : 0) : null;
};
const joined = (family: Family, key: string, separator: string) => (r: Records): Value => {
  const v = pick(r, family, key);
  return Array.isArray(v) ? v.join(separator) : null;
};
const tips = (family: Family) => joined(family, 'metadata.improvement_tips', '\n');

// Columns 5 to 62; the first four and created_at are the row's own.
const METRIC_COLUMNS: [string, (r: Records) => Value][] = [
  ['response_latency_ms', value('perf', 'response_latency_ms')],
  ['task_completion_time_ms', value('perf', 'task_completion_time_ms')],
  ['performance_total_responses', value('perf', 'metadata.total_responses')],
  ['read_write_ratio', value('usage', 'read_write_ratio')],
  ['input_clarity_score', value('usage', 'input_clarity_score')],
  ['read_operations', value('usage', 'metadata.read_operations')],
  ['write_operations', value('usage', 'metadata.write_operations')],
  ['total_user_messages', value('usage', 'metadata.total_user_messages')],
  ['error_count', value('err', 'error_count')],
  ['error_types', joined('err', 'error_types', ',')],
  ['last_error_message', value('err', 'last_error_message')],
  ['recovery_attempts', value('err', 'recovery_attempts')],
  ['fatal_errors', value('err', 'fatal_errors')],
  ['interruption_rate', value('eng', 'interruption_rate')],
  ['session_length_minutes', value('eng', 'session_length_minutes')],
  ['total_interruptions', value('eng', 'total_interruptions')],
  ['engagement_total_responses', value('eng', 'metadata.total_responses')],
  ['task_success_rate', value('qual', 'task_success_rate')],
  ['iteration_count', value('qual', 'iteration_count')],
  ['process_quality_score', value('qual', 'process_quality_score')],
  ['used_plan_mode', bool('qual', 'used_plan_mode')],
  ['used_todo_tracking', bool('qual', 'used_todo_tracking')],
  ['over_top_affirmations', value('qual', 'over_top_affirmations')],
  ['successful_operations', value('qual', 'metadata.successful_operations')],
  ['total_operations', value('qual', 'metadata.total_operations')],
  ['exit_plan_mode_count', value('qual', 'metadata.exit_plan_mode_count')],
  ['todo_write_count', value('qual', 'metadata.todo_write_count')],
  ['over_top_affirmations_phrases', joined('qual', 'metadata.over_top_affirmations_phrases', ',')],
  ['usage_improvement_tips', tips('usage')],
  ['error_improvement_tips', tips('err')],
  ['engagement_improvement_tips', tips('eng')],
  ['quality_improvement_tips', tips('qual')],
  ['performance_improvement_tips', tips('perf')],
  ['improvement_tips', tips('qual')],
  ['custom_metrics', () => null],
  ['git_total_files_changed', value('git', 'git_total_files_changed')],
  ['git_lines_added', value('git', 'git_lines_added')],
  ['git_lines_removed', value('git', 'git_lines_removed')],
  ['git_lines_modified', value('git', 'git_lines_modified')],
  ['git_net_lines_changed', value('git', 'git_net_lines_changed')],
  ['git_lines_read_per_line_changed', value('git', 'git_lines_read_per_line_changed')],
  ['git_reads_per_file_changed', value('git', 'git_reads_per_file_changed')],
  ['git_lines_changed_per_minute', value('git', 'git_lines_changed_per_minute')],
  ['git_lines_changed_per_tool_use', value('git', 'git_lines_changed_per_tool_use')],
  ['total_lines_read', value('git', 'total_lines_read')],
  ['git_diff_improvement_tips', tips('git')],
  ['total_input_tokens', value('ctx', 'total_input_tokens')],
  ['total_output_tokens', value('ctx', 'total_output_tokens')],
  ['total_cache_created', value('ctx', 'total_cache_created')],
  ['total_cache_read', value('ctx', 'total_cache_read')],
  ['context_length', value('ctx', 'context_length')],
  ['context_window_size', value('ctx', 'context_window_size')],
  ['context_utilization_percent', value('ctx', 'context_utilization_percent')],
  ['compact_event_count', value('ctx', 'compact_event_count')],
  ['compact_event_steps', value('ctx', 'compact_event_steps')],
  ['avg_tokens_per_message', value('ctx', 'avg_tokens_per_message')],
  ['messages_until_first_compact', value('ctx', 'messages_until_first_compact')],
  ['context_improvement_tips', value('ctx', 'context_improvement_tips')],
];

export const METRICS_COLUMNS = ['id', 'session_id', 'provider', 'timestamp', ...METRIC_COLUMNS.map(([name]) => name), 'created_at'];

const ROW_PLACEHOLDERS = `(${METRICS_COLUMNS.map(() => '?').join(', ')})`;

/** The insert of `rows` metrics rows in one statement; its parameters are the rows' one after another. */
export function insertMetricsSql(rows: number): string {
  return `INSERT OR REPLACE INTO session_metrics (${METRICS_COLUMNS.join(', ')}) VALUES ${Array(rows).fill(ROW_PLACEHOLDERS).join(', ')}`;
}

export const INSERT_METRICS_SQL = insertMetricsSql(1);

/** Marks `sessions` sessions' metrics done; the parameters are the time, then the session ids. */
export function markMetricsCompletedSql(sessions: number): string {
  const ids = sessions === 1 ? '= ?' : `IN (${Array(sessions).fill('?').join(', ')})`;
  return `UPDATE agent_sessions SET core_metrics_status = 'completed', core_metrics_processed_at = ?, synced_to_server = 0 WHERE session_id ${ids}`;
}

export const MARK_METRICS_COMPLETED_SQL = markMetricsCompletedSql(1);

/** The insert's parameters, one per column of `METRICS_COLUMNS`. */
export function metricsRow(row: { id: string; sessionId: string; provider: string; now: number }, results: MetricResult[]): Value[] {
  const records: Records = {};
  for (const result of results) {
    const family = FAMILY_OF[result.metricType];
    if (family) records[family] = result.metrics;
  }
  return [row.id, row.sessionId, row.provider, row.now, ...METRIC_COLUMNS.map(([, get]) => get(records)), row.now];
}
