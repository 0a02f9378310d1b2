// One session as the session lists show it, and the date filter they share.

export interface SessionMetricsSummary {
  response_latency_ms: number | null;
  task_completion_time_ms: number | null;
  read_write_ratio: number | null;
  input_clarity_score: number | null;
  task_success_rate: number | null;
  iteration_count: number | null;
  process_quality_score: number | null;
  used_plan_mode: boolean;
  used_todo_tracking: boolean;
  interruption_rate: number | null;
  session_length_minutes: number | null;
  error_count: number | null;
  fatal_errors: number | null;
}

export interface SessionListEntry {
  id: string;
  sessionId: string;
  provider: string;
  fileName: string;
  filePath: string | null;
  userId: string;
  username: string;
  projectName: string;
  projectId: string | null;
  /** ISO 8601 times, made from the stored epoch milliseconds. */
  sessionStartTime: string | null;
  sessionEndTime: string | null;
  fileSize: number;
  durationMs: number | null;
  processingStatus: string;
  processedAt: string | null;
  coreMetricsStatus: string;
  coreMetricsProcessedAt: string | null;
  assessmentStatus: string;
  assessmentCompletedAt: string | null;
  assessmentRating: string | null;
  aiModelSummary: string | null;
  aiModelQualityScore: number | null;
  aiModelMetadata: unknown;
  aiModelPhaseAnalysis: unknown;
  createdAt: string;
  uploadedAt: string;
  syncedToServer: boolean;
  syncFailedReason: string | null;
  cwd: string | null;
  gitBranch: string | null;
  firstCommitHash: string | null;
  latestCommitHash: string | null;
  metrics?: SessionMetricsSummary;
}

export type DateFilterOption = 'all' | 'last24hrs' | 'today' | 'yesterday' | 'this-week' | 'last-week' | 'range';

export interface DateFilterValue {
  option: DateFilterOption;
  /** Calendar dates, year-month-day; only for "range". */
  range?: { from: string; to: string };
}

export interface SessionListFilters {
  provider?: string;
  projectId?: string;
  dateFilter?: DateFilterValue;
}
