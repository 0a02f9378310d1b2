// The browser's statements against the local database. Each is a constant text with "?" where a
// value goes; values travel only in `execute_sql`'s params, never in the text.

/** The one write the screens make to a session row: clearing its failure puts it back in the upload poll. */
export const REQUEUE_SESSION_SQL = 'UPDATE agent_sessions SET sync_failed_reason = NULL WHERE session_id = ?';

export const SESSION_PROVIDER_SQL = 'SELECT provider FROM agent_sessions WHERE session_id = ?';

// Session viewer

export const VIEWER_SESSION_SQL = `SELECT s.*, a.rating as assessment_rating
FROM agent_sessions s
LEFT JOIN session_assessments a ON s.session_id = a.session_id
WHERE s.session_id = ? LIMIT 1`;

export const VIEWER_PROJECT_SQL = `SELECT p.* FROM projects p
JOIN agent_sessions s ON p.id = s.project_id
WHERE s.session_id = ? LIMIT 1`;

/** The newest metrics row of a session. */
export const SESSION_METRICS_SQL = `SELECT *
FROM session_metrics
WHERE session_id = ?
ORDER BY created_at DESC
LIMIT 1`;
// Session list: the one list query of the sessions page, the dashboard and a project's list. The
// conditions are joined between the select and the order; each takes its values from params.
// `execute_sql` keeps the later of two equal column names, so the joined project name after `s.*`
// wins over the session's own.
export const SESSION_LIST_SELECT_SQL = `SELECT
  s.*,
  s.project_id,
  COALESCE(p.name, s.project_name) as project_name,
  m.response_latency_ms,
  m.task_completion_time_ms,
  m.read_write_ratio,
  m.input_clarity_score,
  m.task_success_rate,
  m.iteration_count,
  m.process_quality_score,
  m.used_plan_mode,
  m.used_todo_tracking,
  m.interruption_rate,
  m.session_length_minutes,
  m.error_count,
  m.fatal_errors,
  a.rating as assessment_rating
FROM agent_sessions s
LEFT JOIN session_metrics m ON s.session_id = m.session_id
LEFT JOIN session_assessments a ON s.session_id = a.session_id
LEFT JOIN projects p ON s.project_id = p.id`;
export const SESSION_LIST_ORDER_SQL = 'ORDER BY s.session_end_time DESC NULLS LAST';
export const SESSION_PROVIDER_CONDITION = 's.provider = ?';
export const SESSION_PROJECT_CONDITION = 's.project_id = ?';
/** A session counts by its end time, or by its start while it has none. */
export const SESSION_SINCE_CONDITION =
  '(s.session_end_time >= ? OR (s.session_end_time IS NULL AND s.session_start_time >= ?))';
export const SESSION_BETWEEN_CONDITION =
  '((s.session_end_time >= ? AND s.session_end_time < ?) OR (s.session_end_time IS NULL AND s.session_start_time >= ? AND s.session_start_time < ?))';
export const SESSION_WITHIN_CONDITION =
  '((s.session_end_time >= ? AND s.session_end_time <= ?) OR (s.session_end_time IS NULL AND s.session_start_time >= ? AND s.session_start_time <= ?))';
// Dashboard: how many sessions there are and how long they ran, in one pass over the table.
export const SESSION_TOTALS_SQL =
  'SELECT COUNT(*) AS session_count, COALESCE(SUM(duration_ms), 0) AS total_duration_ms FROM agent_sessions';

// Provider page: how many sessions of one provider are recorded.
export const PROVIDER_SESSION_COUNT_SQL = 'SELECT COUNT(*) AS session_count FROM agent_sessions WHERE provider = ?';
