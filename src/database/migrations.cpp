/*
 * Builds the schema of the local database as forward steps, versions 1 to 21, each with a name and
 * its SQL. The list is made once, on first use, and then shared by reference. Order matters, as
 * later steps alter tables made earlier, put unique indexes on data just cleared of duplicates,
 * and drop columns whose values were copied before. Sessions are the centre of the schema: metrics
 * and assessments refer to them by session_id, and sessions refer to projects by project_id.
 */
#include "database/migrations.h"

namespace tessaroke::database {
namespace {

using sqlite::Migration;
using sqlite::MigrationKind;

// Every step is of kind Up, so undoing one takes a further forward step. The texts passed in are
// string literals, which live as long as the process.
Migration up(std::int64_t version, const char* description, const char* sql) {
    return Migration{.version = version, .description = description, .sql = sql, .kind = MigrationKind::Up};
}

// Extend the list only at its end, with the next version. A file records the versions it has been
// through, so an edit to an old entry would not reach files that already have it. The highest
// version here is also the limit for writing: a file that a newer build took to 22 is opened
// read-only by a build that ends at 21.
std::vector<Migration> build() {
    std::vector<Migration> list;
    // The primary key is id, not session_id, which has only a plain index until version 5. The
    // defaults make a new row pending, not assessed and not synced unless the insert says
    // otherwise.
    list.push_back(up(1, "create_agent_sessions", R"(-- One row per session the system has seen
CREATE TABLE IF NOT EXISTS agent_sessions (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    project_name TEXT NOT NULL,
    session_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    session_start_time INTEGER,
    session_end_time INTEGER,
    duration_ms INTEGER,
    processing_status TEXT DEFAULT 'pending',
    queued_at INTEGER,
    processed_at INTEGER,
    assessment_status TEXT DEFAULT 'not_started',
    assessment_completed_at INTEGER,
    project_id TEXT,
    ai_model_summary TEXT,
    ai_model_quality_score INTEGER,
    ai_model_metadata TEXT,
    synced_to_server INTEGER DEFAULT 0,
    synced_at INTEGER,
    server_session_id TEXT,
    created_at INTEGER NOT NULL,
    uploaded_at INTEGER NOT NULL
);

-- Lookups by provider, session, age and upload state
CREATE INDEX IF NOT EXISTS agent_sessions_provider_idx ON agent_sessions(provider);
CREATE INDEX IF NOT EXISTS agent_sessions_session_idx ON agent_sessions(session_id);
CREATE INDEX IF NOT EXISTS agent_sessions_created_at_idx ON agent_sessions(created_at);
CREATE INDEX IF NOT EXISTS agent_sessions_sync_idx ON agent_sessions(synced_to_server);
)"));
    // No foreign key leads to agent_sessions, so deleting a session does not by itself remove its
    // metrics row.
    list.push_back(up(2, "create_session_metrics", R"(-- Computed metrics, one row per session
CREATE TABLE IF NOT EXISTS session_metrics (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    response_latency_ms REAL,
    task_completion_time_ms REAL,
    performance_total_responses INTEGER,
    read_write_ratio REAL,
    input_clarity_score REAL,
    read_operations INTEGER,
    write_operations INTEGER,
    total_user_messages INTEGER,
    error_count INTEGER,
    error_types TEXT,
    last_error_message TEXT,
    recovery_attempts INTEGER,
    fatal_errors INTEGER,
    interruption_rate REAL,
    session_length_minutes REAL,
    total_interruptions INTEGER,
    engagement_total_responses INTEGER,
    task_success_rate REAL,
    iteration_count INTEGER,
    process_quality_score REAL,
    used_plan_mode INTEGER,
    used_todo_tracking INTEGER,
    over_top_affirmations INTEGER,
    successful_operations INTEGER,
    total_operations INTEGER,
    exit_plan_mode_count INTEGER,
    todo_write_count INTEGER,
    over_top_affirmations_phrases TEXT,
    improvement_tips TEXT,
    custom_metrics TEXT,
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS session_metrics_session_idx ON session_metrics(session_id);
CREATE INDEX IF NOT EXISTS session_metrics_provider_idx ON session_metrics(provider);
)"));
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so this and the later column steps fail if run
    // twice on one file; they depend on each version being applied once. Existing rows get NULL.
    list.push_back(up(3, "add_cwd_column", R"(-- The session's working folder
ALTER TABLE agent_sessions ADD COLUMN cwd TEXT;
CREATE INDEX IF NOT EXISTS agent_sessions_cwd_idx ON agent_sessions(cwd);
)"));
    list.push_back(up(4, "add_sync_failed_reason", R"(-- Why an upload failed for good
ALTER TABLE agent_sessions ADD COLUMN sync_failed_reason TEXT;
)"));
    // The delete has to come first, because a unique index cannot be created over duplicates. Ids
    // are text and compare as text, so of 'a9' and 'b0' the row 'b0' stays. The foreign key of
    // version 9 needs this index.
    list.push_back(up(5, "unique_session_id", R"(-- Keep the row with the greatest id of each session, then make session ids unique
DELETE FROM agent_sessions
WHERE id NOT IN (
    SELECT MAX(id)
    FROM agent_sessions
    GROUP BY session_id
);
CREATE UNIQUE INDEX IF NOT EXISTS agent_sessions_session_id_unique ON agent_sessions(session_id);
)"));
    // Works as version 5 does, and again the delete must run before the index is created.
    list.push_back(up(6, "unique_session_metrics", R"(-- Keep the metrics row with the greatest id of each session, then make it unique
DELETE FROM session_metrics
WHERE id NOT IN (
    SELECT MAX(id)
    FROM session_metrics
    GROUP BY session_id
);
CREATE UNIQUE INDEX IF NOT EXISTS session_metrics_session_id_unique ON session_metrics(session_id);
)"));
    // The unique cwd is what identifies a project: insert_or_get_project looks a folder up by it,
    // and a second row for the same folder is refused. The index on updated_at matches the order
    // in which the projects are listed.
    list.push_back(up(7, "create_projects", R"(-- One row per working folder
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    github_repo TEXT,
    cwd TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS projects_name_idx ON projects(name);
CREATE INDEX IF NOT EXISTS projects_type_idx ON projects(type);
CREATE INDEX IF NOT EXISTS projects_updated_at_idx ON projects(updated_at);
)"));
    // SQLite cannot add a foreign key to an existing column through ALTER TABLE. The database
    // therefore accepts a project_id with no project behind it, and code that deletes a project
    // must check for sessions itself. The index serves the join that counts a project's sessions.
    list.push_back(up(8, "add_project_foreign_key", R"(-- The application keeps the link from a session to its project; only an index here
CREATE INDEX IF NOT EXISTS agent_sessions_project_id_idx ON agent_sessions(project_id);
)"));
    // The key points at agent_sessions.session_id rather than its primary key, which SQLite allows
    // only because version 5 made that column unique. The cascade runs only on connections with
    // foreign key enforcement switched on. The default for created_at turns whole seconds into
    // milliseconds: 1700000000 becomes 1700000000000.
    list.push_back(up(9, "create_session_assessments", R"(-- The user's ratings and survey answers, removed with their session
CREATE TABLE IF NOT EXISTS session_assessments (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    responses TEXT NOT NULL,
    survey_type TEXT,
    duration_seconds REAL,
    rating TEXT,
    completed_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch() * 1000),
    FOREIGN KEY (session_id) REFERENCES agent_sessions (session_id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS session_assessments_session_idx ON session_assessments(session_id);
CREATE INDEX IF NOT EXISTS session_assessments_provider_idx ON session_assessments(provider);
CREATE INDEX IF NOT EXISTS session_assessments_completed_at_idx ON session_assessments(completed_at);
CREATE INDEX IF NOT EXISTS session_assessments_rating_idx ON session_assessments(rating);
)"));
    list.push_back(up(10, "add_phase_analysis", R"(-- JSON text of the AI phase analysis
ALTER TABLE agent_sessions ADD COLUMN ai_model_phase_analysis TEXT;
)"));
    // A constant default also applies to rows already there, so sessions from before this step
    // read as 'pending', with a NULL processing time.
    list.push_back(up(11, "add_core_metrics_tracking", R"(-- Whether the core metrics of a session have been computed
ALTER TABLE agent_sessions ADD COLUMN core_metrics_status TEXT DEFAULT 'pending';
ALTER TABLE agent_sessions ADD COLUMN core_metrics_processed_at INTEGER;
CREATE INDEX IF NOT EXISTS agent_sessions_core_metrics_idx ON agent_sessions(core_metrics_status);
)"));
    // The tips are copied, not moved: improvement_tips stays and is still what get_session_metrics
    // reads.
    list.push_back(up(12, "add_category_improvement_tips", R"(-- Improvement tips per category; the older tips become the quality tips
ALTER TABLE session_metrics ADD COLUMN usage_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN error_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN engagement_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN quality_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN performance_improvement_tips TEXT;
UPDATE session_metrics SET quality_improvement_tips = improvement_tips WHERE improvement_tips IS NOT NULL;
)"));
    // The index is not unique, so several sessions may share a hash.
    list.push_back(up(13, "add_file_hash", R"(-- Content hash of the transcript
ALTER TABLE agent_sessions ADD COLUMN file_hash TEXT;
CREATE INDEX IF NOT EXISTS agent_sessions_file_hash_idx ON agent_sessions(file_hash);
)"));
    list.push_back(up(14, "add_git_tracking", R"(-- Branch and commits of the session's working folder
ALTER TABLE agent_sessions ADD COLUMN git_branch TEXT;
ALTER TABLE agent_sessions ADD COLUMN first_commit_hash TEXT;
ALTER TABLE agent_sessions ADD COLUMN latest_commit_hash TEXT;
CREATE INDEX IF NOT EXISTS agent_sessions_git_branch_idx ON agent_sessions(git_branch);
)"));
    // Counts are INTEGER and ratios REAL, matching the integer and real readers in read_metrics.
    list.push_back(up(15, "add_git_diff_metrics", R"(-- Metrics of the git changes made during a session
ALTER TABLE session_metrics ADD COLUMN git_total_files_changed INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_lines_added INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_lines_removed INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_lines_modified INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_net_lines_changed INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_lines_read_per_line_changed REAL;
ALTER TABLE session_metrics ADD COLUMN git_reads_per_file_changed REAL;
ALTER TABLE session_metrics ADD COLUMN git_lines_changed_per_minute REAL;
ALTER TABLE session_metrics ADD COLUMN git_lines_changed_per_tool_use REAL;
ALTER TABLE session_metrics ADD COLUMN total_lines_read INTEGER;
)"));
    list.push_back(up(16, "add_git_diff_improvement_tips", R"(-- Tips drawn from the git changes
ALTER TABLE session_metrics ADD COLUMN git_diff_improvement_tips TEXT;
)"));
    // Versions 19 and 20 drop per_message_tokens and peak_context_tokens again. They must stay in
    // this step, since a new file runs the whole list and the later steps name them.
    list.push_back(up(17, "add_context_management_metrics", R"(-- Token and context-window use
ALTER TABLE session_metrics ADD COLUMN total_input_tokens INTEGER;
ALTER TABLE session_metrics ADD COLUMN total_output_tokens INTEGER;
ALTER TABLE session_metrics ADD COLUMN total_cache_created INTEGER;
ALTER TABLE session_metrics ADD COLUMN total_cache_read INTEGER;
ALTER TABLE session_metrics ADD COLUMN peak_context_tokens INTEGER;
ALTER TABLE session_metrics ADD COLUMN context_window_size INTEGER;
ALTER TABLE session_metrics ADD COLUMN context_utilization_percent REAL;
ALTER TABLE session_metrics ADD COLUMN compact_event_count INTEGER;
ALTER TABLE session_metrics ADD COLUMN compact_event_steps TEXT;
ALTER TABLE session_metrics ADD COLUMN messages_until_first_compact INTEGER;
ALTER TABLE session_metrics ADD COLUMN avg_tokens_per_message REAL;
ALTER TABLE session_metrics ADD COLUMN context_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN per_message_tokens TEXT;
)"));
    // Must run before version 20 drops the source column. A row with a peak of 150000 gets a
    // context_length of 150000; a row without one keeps NULL.
    list.push_back(up(18, "update_context_metrics_structure", R"(-- The context length replaces the peak context tokens
ALTER TABLE session_metrics ADD COLUMN context_length INTEGER;
UPDATE session_metrics
SET context_length = peak_context_tokens
WHERE peak_context_tokens IS NOT NULL;
)"));
    list.push_back(up(19, "remove_per_message_tokens", R"(-- Per-message token counts are no longer kept
ALTER TABLE session_metrics DROP COLUMN per_message_tokens;
)"));
    // The old values are gone after this, which is why version 18 copied them first.
    list.push_back(up(20, "remove_peak_context_tokens", R"(-- Superseded by context_length
ALTER TABLE session_metrics DROP COLUMN peak_context_tokens;
)"));
    list.push_back(up(21, "add_source_signature", R"(-- What the session's canonical file was last converted from, and the project the scan found it in;
-- null when unknown (older rows, live updates): such a session is converted again by the next scan
ALTER TABLE agent_sessions ADD COLUMN source_signature TEXT;
ALTER TABLE agent_sessions ADD COLUMN source_project TEXT;
)"));
    return list;
}

}  // namespace

// The local static is built on the first call, once even if several threads arrive together, and
// the reference stays valid until the process shuts down.
const std::vector<Migration>& migrations() {
    static const std::vector<Migration> list = build();
    return list;
}

}  // namespace tessaroke::database
