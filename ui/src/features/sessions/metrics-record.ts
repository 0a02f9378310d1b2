// A session_metrics row as the metrics view reads it: groups present only when their columns are.
type Row = Record<string, unknown>;

export interface SessionMetricsRecord {
  createdAt: string;
  usage?: { readWriteRatio: string | null; inputClarityScore: string | null };
  error?: { errorCount: number; fatalErrors: number; recoveryAttempts: number; errorTypes: string[] };
  engagement?: { interruptionRate: string | null; sessionLengthMinutes: string | null; totalInterruptions: number | null };
  quality?: {
    taskSuccessRate: string | null;
    iterationCount: number;
    processQualityScore: string | null;
    usedPlanMode: boolean;
    exitPlanModeCount: number;
    usedTodoTracking: boolean;
    todoWriteCount: number;
    overTopAffirmations: number;
    overTopAffirmationsPhrases: string[];
  };
  performance?: { responseLatencyMs: string | null; taskCompletionTimeMs: string | null };
  gitDiff?: {
    totalFiles: number;
    linesAdded: number | null;
    linesRemoved: number | null;
    netLines: number | null;
    linesReadPerChanged: string | null;
    readsPerFile: string | null;
    linesPerMinute: string | null;
    linesPerTool: string | null;
  };
  context?: {
    totalInputTokens: number;
    /** Input read from the prompt cache, which the total input does not hold. */
    totalCacheRead: number | null;
    totalOutputTokens: number | null;
    contextLength: number | null;
    contextWindowSize: number | null;
    contextUtilizationPercent: number | null;
    compactEventCount: number | null;
    avgTokensPerMessage: number | null;
  };
}

const present = (value: unknown) => value !== null && value !== undefined;
const text = (value: unknown) => (present(value) ? String(value) : null);
const num = (value: unknown): number | null => {
  if (!present(value)) return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
};
const count = (value: unknown) => num(value) ?? 0;
// Split at "," as the upload reads the same columns, so both show the same pieces. The empty
// text (a session with no errors) is no piece at all, not one empty one.
const list = (value: unknown) => (present(value) && String(value) !== '' ? String(value).split(',') : []);

/** Epoch milliseconds (or a time text) as ISO text; anything unreadable is null. */
export function isoTime(value: unknown): string | null {
  if (!present(value) || value === '') return null;
  const n = typeof value === 'number' ? value : /^\d+$/.test(String(value)) ? Number(value) : Date.parse(String(value));
  const date = new Date(n);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

export function metricsRecord(row: Row): SessionMetricsRecord {
  const record: SessionMetricsRecord = { createdAt: isoTime(row.created_at) ?? new Date(0).toISOString() };
  if (present(row.read_write_ratio) || present(row.input_clarity_score))
    record.usage = { readWriteRatio: text(row.read_write_ratio), inputClarityScore: text(row.input_clarity_score) };
  if (present(row.error_count))
    record.error = {
      errorCount: count(row.error_count),
      fatalErrors: count(row.fatal_errors),
      recoveryAttempts: count(row.recovery_attempts),
      errorTypes: list(row.error_types),
    };
  if (present(row.interruption_rate) || present(row.session_length_minutes))
    record.engagement = {
      interruptionRate: text(row.interruption_rate),
      sessionLengthMinutes: text(row.session_length_minutes),
      totalInterruptions: num(row.total_interruptions),
    };
  if (present(row.task_success_rate))
    record.quality = {
      taskSuccessRate: text(row.task_success_rate),
      iterationCount: count(row.iteration_count),
      processQualityScore: text(row.process_quality_score),
      usedPlanMode: num(row.used_plan_mode) === 1,
      exitPlanModeCount: count(row.exit_plan_mode_count),
      usedTodoTracking: num(row.used_todo_tracking) === 1,
      todoWriteCount: count(row.todo_write_count),
      overTopAffirmations: count(row.over_top_affirmations),
      overTopAffirmationsPhrases: list(row.over_top_affirmations_phrases),
    };
  if (present(row.response_latency_ms) || present(row.task_completion_time_ms))
    record.performance = {
      responseLatencyMs: text(row.response_latency_ms),
      taskCompletionTimeMs: text(row.task_completion_time_ms),
    };
  if (present(row.git_total_files_changed))
    record.gitDiff = {
      totalFiles: count(row.git_total_files_changed),
      linesAdded: num(row.git_lines_added),
      linesRemoved: num(row.git_lines_removed),
      netLines: num(row.git_net_lines_changed),
      linesReadPerChanged: text(row.git_lines_read_per_line_changed),
      readsPerFile: text(row.git_reads_per_file_changed),
      linesPerMinute: text(row.git_lines_changed_per_minute),
      linesPerTool: text(row.git_lines_changed_per_tool_use),
    };
  if (present(row.total_input_tokens))
    record.context = {
      totalInputTokens: count(row.total_input_tokens),
      totalCacheRead: num(row.total_cache_read),
      totalOutputTokens: num(row.total_output_tokens),
      contextLength: num(row.context_length),
      contextWindowSize: num(row.context_window_size),
      contextUtilizationPercent: num(row.context_utilization_percent),
      compactEventCount: num(row.compact_event_count),
      avgTokensPerMessage: num(row.avg_tokens_per_message),
    };
  return record;
}

/** A number kept as text back as a number; empty or missing text is no value. */
export function fromText(value: string | null | undefined): number | null {
  if (value === null || value === undefined || value.trim() === '') return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}
