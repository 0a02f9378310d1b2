/*
 * Loads one session's stored metrics into a SessionMetrics. The public lookup takes the connection
 * lock, runs one fixed SELECT for the session id and, if a row comes back, copies it column by
 * column. The SELECT and the reader are tied only by column position, so the two lists have to
 * change together. Failures inside the query travel up through TRY and end as "no metrics" in the
 * outermost call, while a missing connection is passed on as an error.
 */
#include "database/metrics.h"

#include "database/connection.h"

namespace tessaroke::database {
namespace {

// The order is a contract with read_metrics: session_id is column 0 and context_improvement_tips
// is column 53. A column put in the middle shifts every later index, so add new ones at the end.
// The list names columns up to migration 18 (context_length); on a file with an older schema the
// prepare fails and the lookup reports no row.
constexpr std::string_view kSelectMetrics =
    "SELECT session_id, provider, response_latency_ms, task_completion_time_ms, "
    "performance_total_responses, read_write_ratio, input_clarity_score, read_operations, "
    "write_operations, total_user_messages, error_count, error_types, last_error_message, "
    "recovery_attempts, fatal_errors, interruption_rate, session_length_minutes, total_interruptions, "
    "engagement_total_responses, task_success_rate, iteration_count, process_quality_score, "
    "used_plan_mode, used_todo_tracking, over_top_affirmations, successful_operations, total_operations, "
    "exit_plan_mode_count, todo_write_count, over_top_affirmations_phrases, improvement_tips, "
    "custom_metrics, git_total_files_changed, git_lines_added, git_lines_removed, git_lines_modified, "
    "git_net_lines_changed, git_lines_read_per_line_changed, git_reads_per_file_changed, "
    "git_lines_changed_per_minute, git_lines_changed_per_tool_use, total_lines_read, total_input_tokens, "
    "total_output_tokens, total_cache_created, total_cache_read, context_length, context_window_size, "
    "context_utilization_percent, compact_event_count, compact_event_steps, messages_until_first_compact,"
    " avg_tokens_per_message, context_improvement_tips "
    "FROM session_metrics WHERE session_id = ? ORDER BY created_at DESC LIMIT 1";

// Reads the row the statement stands on, so step() must have returned true first. The first column
// that fails ends the read, and the partly filled struct is dropped.
Result<SessionMetrics> read_metrics(const Statement& row) {
    SessionMetrics out;
    // These two columns are NOT NULL in the schema, hence the plain readers; the others may be
    // NULL and use the optional ones.
    out.session_id = TRY(row.text(0));
    out.provider = TRY(row.text(1));
    out.response_latency_ms = TRY(row.optional_real(2));
    out.task_completion_time_ms = TRY(row.optional_real(3));
    out.performance_total_responses = TRY(row.optional_integer(4));
    out.read_write_ratio = TRY(row.optional_real(5));
    out.input_clarity_score = TRY(row.optional_real(6));
    out.read_operations = TRY(row.optional_integer(7));
    out.write_operations = TRY(row.optional_integer(8));
    out.total_user_messages = TRY(row.optional_integer(9));
    out.error_count = TRY(row.optional_integer(10));
    out.error_types = TRY(row.optional_text(11));
    out.last_error_message = TRY(row.optional_text(12));
    out.recovery_attempts = TRY(row.optional_integer(13));
    out.fatal_errors = TRY(row.optional_integer(14));
    out.interruption_rate = TRY(row.optional_real(15));
    out.session_length_minutes = TRY(row.optional_real(16));
    out.total_interruptions = TRY(row.optional_integer(17));
    out.engagement_total_responses = TRY(row.optional_integer(18));
    out.task_success_rate = TRY(row.optional_real(19));
    out.iteration_count = TRY(row.optional_integer(20));
    out.process_quality_score = TRY(row.optional_real(21));
    // The schema has no boolean type, so the flags are INTEGER columns; NULL stays absent rather
    // than turning into false.
    out.used_plan_mode = TRY(row.optional_flag(22));
    out.used_todo_tracking = TRY(row.optional_flag(23));
    out.over_top_affirmations = TRY(row.optional_integer(24));
    out.successful_operations = TRY(row.optional_integer(25));
    out.total_operations = TRY(row.optional_integer(26));
    out.exit_plan_mode_count = TRY(row.optional_integer(27));
    out.todo_write_count = TRY(row.optional_integer(28));
    out.over_top_affirmations_phrases = TRY(row.optional_text(29));
    out.improvement_tips = TRY(row.optional_text(30));
    out.custom_metrics = TRY(row.optional_text(31));
    // From here on the columns came with migrations 15, 17 and 18, so a row written before them
    // and not updated since has no value here, except context_length, which was filled from an
    // older column.
    out.git_total_files_changed = TRY(row.optional_integer(32));
    out.git_lines_added = TRY(row.optional_integer(33));
    out.git_lines_removed = TRY(row.optional_integer(34));
    out.git_lines_modified = TRY(row.optional_integer(35));
    out.git_net_lines_changed = TRY(row.optional_integer(36));
    out.git_lines_read_per_line_changed = TRY(row.optional_real(37));
    out.git_reads_per_file_changed = TRY(row.optional_real(38));
    out.git_lines_changed_per_minute = TRY(row.optional_real(39));
    out.git_lines_changed_per_tool_use = TRY(row.optional_real(40));
    out.total_lines_read = TRY(row.optional_integer(41));
    out.total_input_tokens = TRY(row.optional_integer(42));
    out.total_output_tokens = TRY(row.optional_integer(43));
    out.total_cache_created = TRY(row.optional_integer(44));
    out.total_cache_read = TRY(row.optional_integer(45));
    out.context_length = TRY(row.optional_integer(46));
    out.context_window_size = TRY(row.optional_integer(47));
    out.context_utilization_percent = TRY(row.optional_real(48));
    out.compact_event_count = TRY(row.optional_integer(49));
    out.compact_event_steps = TRY(row.optional_text(50));
    out.messages_until_first_compact = TRY(row.optional_integer(51));
    out.avg_tokens_per_message = TRY(row.optional_real(52));
    out.context_improvement_tips = TRY(row.optional_text(53));
    return out;
}

// Keeps "no such row" (an empty optional) apart from "the query failed" (an error); the caller
// then folds the two together.
Result<std::optional<SessionMetrics>> query_metrics(Connection& connection, std::string_view session_id) {
    auto statement = TRY(connection.prepare(kSelectMetrics));
    TRY(statement.bind_all({std::string(session_id)}));
    // LIMIT 1 means a single step is enough.
    if (!TRY(statement.step())) {
        return std::optional<SessionMetrics>();
    }
    return std::optional<SessionMetrics>(TRY(read_metrics(statement)));
}

}  // namespace

Result<std::optional<SessionMetrics>> get_session_metrics(std::string_view session_id) {
    // The guard has to outlive the query, since the connection pointer may be used only while the
    // lock is held.
    auto guard = TRY(detail::connected());
    // A row that cannot be read counts as no row; only a closed database is an error.
    return query_metrics(*guard.connection(), session_id).value_or(std::nullopt);
}

}  // namespace tessaroke::database
