// The browser's statements against the local database. Each is a constant text with "?" where a
// value goes; values travel only in `execute_sql`'s params, never in the text.

/** The one write the screens make to a session row: clearing its failure puts it back in the upload poll. */
export const REQUEUE_SESSION_SQL = 'UPDATE agent_sessions SET sync_failed_reason = NULL WHERE session_id = ?';

export const SESSION_PROVIDER_SQL = 'SELECT provider FROM agent_sessions WHERE session_id = ?';

// Dashboard: how many sessions there are and how long they ran, in one pass over the table.
export const SESSION_TOTALS_SQL =
  'SELECT COUNT(*) AS session_count, COALESCE(SUM(duration_ms), 0) AS total_duration_ms FROM agent_sessions';
