/*
 * Stores a quick rating for a session and reads back ratings and whole session rows. The public
 * functions first take the guard of the layer's connection, then pass the connection to file-local
 * helpers that prepare, bind, step once and copy the values out. Rating writes in a fixed order:
 * the assessment row, then the session row, then the event. The two readers turn a failed query
 * into an empty result, but still return the error when the connection itself cannot be had.
 */
#include "database/ratings.h"

#include <fmt/format.h>

#include "common/time.h"
#include "common/uuid.h"
#include "database/connection.h"

namespace tessaroke::database {
namespace {

// Binds `key` as the single parameter and reads column 0 of the first row; later rows are not
// stepped to. An empty optional means either that no row matched or that the column was NULL, and
// the caller cannot tell which.
Result<std::optional<std::string>> first_text(Connection& connection, std::string_view sql, std::string_view key) {
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind_all({std::string(key)}));
    if (!TRY(statement.step())) {
        return std::optional<std::string>();
    }
    return statement.optional_text(0);
}

// Reads by position: indexes 0 to 22 must follow the select list in `query_full_session`, so a
// column added or moved there means renumbering here. The first failed read returns its error, so
// no half-filled record gets out.
Result<FullSession> read_full_session(const Statement& row) {
    FullSession out;
    out.session_id = TRY(row.text(0));
    out.provider = TRY(row.text(1));
    out.project_name = TRY(row.text(2));
    out.file_name = TRY(row.text(3));
    out.file_path = TRY(row.text(4));
    out.file_size = TRY(row.integer(5));
    out.session_start_time = TRY(row.optional_integer(6));
    out.session_end_time = TRY(row.optional_integer(7));
    out.duration_ms = TRY(row.optional_integer(8));
    out.processing_status = TRY(row.text(9));
    out.queued_at = TRY(row.optional_integer(10));
    out.processed_at = TRY(row.optional_integer(11));
    out.core_metrics_status = TRY(row.text(12));
    out.core_metrics_processed_at = TRY(row.optional_integer(13));
    out.assessment_status = TRY(row.text(14));
    out.assessment_completed_at = TRY(row.optional_integer(15));
    out.ai_model_summary = TRY(row.optional_text(16));
    out.ai_model_quality_score = TRY(row.optional_integer(17));
    out.ai_model_metadata = TRY(row.optional_text(18));
    out.ai_model_phase_analysis = TRY(row.optional_text(19));
    out.git_branch = TRY(row.optional_text(20));
    out.first_commit_hash = TRY(row.optional_text(21));
    out.latest_commit_hash = TRY(row.optional_text(22));
    return out;
}

// A NULL core_metrics_status is replaced in the SQL itself because the record holds it as a plain
// string, read with `text` rather than `optional_text`.
Result<std::optional<FullSession>> query_full_session(Connection& connection, std::string_view session_id) {
    auto statement = TRY(connection.prepare(
        "SELECT session_id, provider, project_name, file_name, file_path, file_size, session_start_time, "
        "session_end_time, duration_ms, processing_status, queued_at, processed_at, "
        "COALESCE(core_metrics_status, 'pending') as core_metrics_status, core_metrics_processed_at, "
        "assessment_status, assessment_completed_at, ai_model_summary, ai_model_quality_score, ai_model_metadata, "
        "ai_model_phase_analysis, git_branch, first_commit_hash, latest_commit_hash "
        "FROM agent_sessions WHERE session_id = ?"));
    TRY(statement.bind_all({std::string(session_id)}));
    if (!TRY(statement.step())) {
        return std::optional<FullSession>();
    }
    return std::optional<FullSession>(TRY(read_full_session(statement)));
}

}  // namespace

Result<void> quick_rate_session(std::string_view session_id, std::string_view rating) {
    detail::log("INFO", fmt::format("Quick rating session {} with {}", session_id, rating));
    auto guard = TRY(detail::connected());
    Connection& connection = *guard.connection();
    const std::int64_t now = common::now_millis();

    // A failed lookup counts as "no assessment" here, so the code goes on to the insert instead of
    // returning the error.
    const auto existing =
        first_text(connection, "SELECT id FROM session_assessments WHERE session_id = ?", session_id).value_or(std::nullopt);
    detail::log("DEBUG", existing ? fmt::format("Existing assessment: Some(\"{}\")", *existing)
                                  : std::string("Existing assessment: None"));

    if (!existing) {
        const std::string id = common::new_uuid_v4();
        // The assessment row carries the provider too, so it is copied from the session row. This
        // also proves that the session exists before a new assessment is written.
        const auto provider = TRY(first_text(connection, "SELECT provider FROM agent_sessions WHERE session_id = ?", session_id));
        if (!provider) {
            // No session row (a NULL provider cannot exist: the column is NOT NULL).
            return fail(std::string(kNoRowsText));
        }
        TRY(connection.execute(
            "INSERT INTO session_assessments (id, session_id, provider, responses, rating, completed_at, created_at) "
            "VALUES (?, ?, ?, '{}', ?, ?, ?)",
            {id, std::string(session_id), *provider, std::string(rating), now, now}));
        detail::log("INFO", fmt::format("✓ Created rating for session {}: {}", session_id, rating));
    } else {
        // Only the rating changes: the row keeps its id, responses and completed_at from the first
        // time.
        TRY(connection.execute("UPDATE session_assessments SET rating = ? WHERE id = ?", {std::string(rating), *existing}));
        detail::log("DEBUG", fmt::format("↻ Updated rating for session {}: {}", session_id, rating));
    }

    // Runs after either branch. The session's completion time becomes `now` on a repeated rating
    // as well, and clearing synced_to_server is what marks the row for upload.
    TRY(connection.execute(
        "UPDATE agent_sessions SET assessment_status = 'rating_only', assessment_completed_at = ?, "
        "synced_to_server = 0 WHERE session_id = ?",
        {now, std::string(session_id)}));
    detail::emit("session-updated", session_id);
    return {};
}

Result<std::optional<std::string>> get_session_rating(std::string_view session_id) {
    auto guard = TRY(detail::connected());
    return first_text(*guard.connection(), "SELECT rating FROM session_assessments WHERE session_id = ?", session_id)
        .value_or(std::nullopt);
}

Result<std::optional<FullSession>> get_full_session_by_id(std::string_view session_id) {
    auto guard = TRY(detail::connected());
    return query_full_session(*guard.connection(), session_id).value_or(std::nullopt);
}

}  // namespace tessaroke::database
