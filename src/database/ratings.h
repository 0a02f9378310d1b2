#pragma once
// Quick ratings and the full session record that uploads read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::database {

struct FullSession {
    std::string session_id;
    std::string provider;
    std::string project_name;
    std::string file_name;
    std::string file_path;
    std::int64_t file_size = 0;
    std::optional<std::int64_t> session_start_time;
    std::optional<std::int64_t> session_end_time;
    std::optional<std::int64_t> duration_ms;
    std::string processing_status;
    std::optional<std::int64_t> queued_at;
    std::optional<std::int64_t> processed_at;
    std::string core_metrics_status;  // "pending" when the column is null
    std::optional<std::int64_t> core_metrics_processed_at;
    std::string assessment_status;
    std::optional<std::int64_t> assessment_completed_at;
    std::optional<std::string> ai_model_summary;
    std::optional<std::int64_t> ai_model_quality_score;
    std::optional<std::string> ai_model_metadata;
    std::optional<std::string> ai_model_phase_analysis;
    std::optional<std::string> git_branch;
    std::optional<std::string> first_commit_hash;
    std::optional<std::string> latest_commit_hash;
};

// Creates or updates the session's assessment with the rating, marks the session for a new
// upload and emits "session-updated". A session without a row: "Query returned no rows".
Result<void> quick_rate_session(std::string_view session_id, std::string_view rating);
// None when never rated (or the read fails).
Result<std::optional<std::string>> get_session_rating(std::string_view session_id);
// None when there is no row, or it cannot be read into the record.
Result<std::optional<FullSession>> get_full_session_by_id(std::string_view session_id);

}  // namespace tessaroke::database
