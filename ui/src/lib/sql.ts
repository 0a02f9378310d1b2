// The browser's statements against the local database. Each is a constant text with "?" where a
// value goes; values travel only in `execute_sql`'s params, never in the text.

/** The one write the screens make to a session row: clearing its failure puts it back in the upload poll. */
export const REQUEUE_SESSION_SQL = 'UPDATE agent_sessions SET sync_failed_reason = NULL WHERE session_id = ?';

export const SESSION_PROVIDER_SQL = 'SELECT provider FROM agent_sessions WHERE session_id = ?';

// Session tabs page (temporary)
export const SESSION_TABS_SQL =
  'SELECT session_id, provider, file_path, cwd, first_commit_hash, latest_commit_hash, session_start_time, session_end_time FROM agent_sessions WHERE session_id = ? LIMIT 1';
