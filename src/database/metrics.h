/*
 * Declares the in-memory form of one session_metrics row and the lookup that fills it. Apart from
 * the two identifying strings each field is optional, so a metric that was never stored stays
 * distinct from a measured zero. The lookup's result has two layers: an error when there is no
 * connection, and an empty optional when there is no readable row.
 */
#pragma once
// The metrics row the front end stores per session, as the uploads read it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::database {

// Types follow the columns: REAL is double, INTEGER is int64 or bool, TEXT is string. A new field
// needs a column from a migration, a place in the SELECT and a line in read_metrics with the same
// index.
struct SessionMetrics {
    std::string session_id;
    std::string provider;
    std::optional<double> response_latency_ms;
    std::optional<double> task_completion_time_ms;
    std::optional<std::int64_t> performance_total_responses;
    std::optional<double> read_write_ratio;
    std::optional<double> input_clarity_score;
    std::optional<std::int64_t> read_operations;
    std::optional<std::int64_t> write_operations;
    std::optional<std::int64_t> total_user_messages;
    std::optional<std::int64_t> error_count;
    // Text columns are handed on exactly as stored; nothing here parses them.
    std::optional<std::string> error_types;
    std::optional<std::string> last_error_message;
    std::optional<std::int64_t> recovery_attempts;
    std::optional<std::int64_t> fatal_errors;
    std::optional<double> interruption_rate;
    std::optional<double> session_length_minutes;
    std::optional<std::int64_t> total_interruptions;
    std::optional<std::int64_t> engagement_total_responses;
    std::optional<double> task_success_rate;
    std::optional<std::int64_t> iteration_count;
    std::optional<double> process_quality_score;
    std::optional<bool> used_plan_mode;
    std::optional<bool> used_todo_tracking;
    std::optional<std::int64_t> over_top_affirmations;
    std::optional<std::int64_t> successful_operations;
    std::optional<std::int64_t> total_operations;
    std::optional<std::int64_t> exit_plan_mode_count;
    std::optional<std::int64_t> todo_write_count;
    std::optional<std::string> over_top_affirmations_phrases;
    std::optional<std::string> improvement_tips;
    std::optional<std::string> custom_metrics;
    std::optional<std::int64_t> git_total_files_changed;
    std::optional<std::int64_t> git_lines_added;
    std::optional<std::int64_t> git_lines_removed;
    std::optional<std::int64_t> git_lines_modified;
    // Signed, so a net loss of lines can be held as a negative number.
    std::optional<std::int64_t> git_net_lines_changed;
    std::optional<double> git_lines_read_per_line_changed;
    std::optional<double> git_reads_per_file_changed;
    std::optional<double> git_lines_changed_per_minute;
    std::optional<double> git_lines_changed_per_tool_use;
    std::optional<std::int64_t> total_lines_read;
    std::optional<std::int64_t> total_input_tokens;
    std::optional<std::int64_t> total_output_tokens;
    std::optional<std::int64_t> total_cache_created;
    std::optional<std::int64_t> total_cache_read;
    // For rows older than migration 18 this holds the former peak_context_tokens value.
    std::optional<std::int64_t> context_length;
    std::optional<std::int64_t> context_window_size;
    std::optional<double> context_utilization_percent;
    std::optional<std::int64_t> compact_event_count;
    std::optional<std::string> compact_event_steps;
    std::optional<std::int64_t> messages_until_first_compact;
    std::optional<double> avg_tokens_per_message;
    // The table also has tips columns for usage, errors, engagement, quality, performance and git
    // changes; the lookup does not load those.
    std::optional<std::string> context_improvement_tips;
};

// The session's newest metrics row; none when it has none or the row cannot be read.
// Fails only when the database is not open.
Result<std::optional<SessionMetrics>> get_session_metrics(std::string_view session_id);

}  // namespace tessaroke::database
