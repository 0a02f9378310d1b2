/*
 * Reads and writes the upload state that agent_sessions rows carry in synced_to_server,
 * sync_failed_reason, core_metrics_status and a few time columns. Candidates come from one query,
 * then get filtered by the sync mode in their provider's config. An upload that wants to notice
 * changes takes get_upload_version first and hands the result to mark_session_synced_if_unchanged
 * at the end. A row with a failure reason stays out of the candidates until a retry function
 * clears it. Functions here take their own connection guard, so they are called without one held.
 */
#include "database/uploads.h"

#include <map>

#include <fmt/format.h>

#include "common/time.h"
#include "config/provider_config.h"
#include "database/connection.h"

namespace tessaroke::database {
namespace {

// Keeps the metrics status beside the session because UnsyncedSession has no field for it; it is
// needed for the filter and then dropped.
struct CandidateRow {
    UnsyncedSession session;
    std::string core_metrics_status;
};

// Does the part of the selection that SQL can decide. The guard is local, so it is released on
// return, before the caller touches config files.
Result<std::vector<CandidateRow>> read_candidate_rows() {
    auto guard = TRY(detail::connected());
    auto statement = TRY(guard.connection()->prepare(
        "SELECT id, provider, project_name, session_id, file_name, file_path, file_size, cwd, "
        "session_start_time, session_end_time, "
        "COALESCE(core_metrics_status, 'pending') as core_metrics_status, "
        "COALESCE(processing_status, 'pending') as processing_status "
        "FROM agent_sessions WHERE synced_to_server = 0 AND session_start_time IS NOT NULL "
        "AND session_end_time IS NOT NULL AND sync_failed_reason IS NULL ORDER BY created_at ASC"));
    std::vector<CandidateRow> rows;
    while (TRY(statement.step())) {
        // Field by field: an early return must not leave a half-built aggregate behind.
        CandidateRow row;
        // The indexes follow the column order of the SELECT, so a column inserted there shifts
        // those after it. COALESCE turns a NULL metrics status into 'pending', which lets index 10
        // be read as plain text.
        row.session.id = TRY(statement.text(0));
        row.session.provider = TRY(statement.text(1));
        row.session.project_name = TRY(statement.text(2));
        row.session.session_id = TRY(statement.text(3));
        row.session.file_name = TRY(statement.text(4));
        row.session.file_path = TRY(statement.text(5));
        row.session.file_size = TRY(statement.integer(6));
        row.session.cwd = TRY(statement.optional_text(7));
        row.session.session_start_time = TRY(statement.optional_integer(8));
        row.session.session_end_time = TRY(statement.optional_integer(9));
        row.core_metrics_status = TRY(statement.text(10));
        rows.push_back(std::move(row));
    }
    return rows;
}

// An unknown mode gives false, so its sessions stay unsynced without an error. For example,
// "Metrics Only" with "pending" is refused and with "completed" accepted, while "Transcript and
// Metrics" ignores the status.
bool wanted_for_upload(const std::string& sync_mode, const std::string& core_metrics_status) {
    return sync_mode == "Transcript and Metrics" || (sync_mode == "Metrics Only" && core_metrics_status == "completed");
}

Result<std::int64_t> count(Connection& connection, std::string_view sql) {
    auto statement = TRY(connection.prepare(sql));
    if (!TRY(statement.step())) {
        return fail(std::string(kNoRowsText));
    }
    return statement.integer(0);
}

// An aggregate without GROUP BY yields one row even when nothing matches, so the result of step
// needs no check: an unknown session gives 0.
Result<std::int64_t> count_rows_of(Connection& connection, std::string_view session_id) {
    auto statement = TRY(connection.prepare("SELECT COUNT(*) FROM agent_sessions WHERE session_id = ?"));
    TRY(statement.bind_all({std::string(session_id)}));
    TRY(statement.step());
    return statement.integer(0);
}

// The first two placeholders are synced_at and server_session_id; callers append a WHERE clause
// and bind its values after those two. Clearing the reason also takes the session off the failed
// list.
constexpr std::string_view kMarkSynced =
    "UPDATE agent_sessions SET synced_to_server = 1, synced_at = ?, server_session_id = ?, sync_failed_reason = NULL ";

// Holds a guard for this one statement. A function that needs several statements under the same
// guard takes it itself, as mark_session_synced_if_unchanged does.
Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& values = {}) {
    auto guard = TRY(detail::connected());
    return guard.connection()->execute(sql, values);
}

}  // namespace

Result<std::vector<UnsyncedSession>> get_unsynced_sessions() {
    auto rows = TRY(read_candidate_rows());
    // Provider files are read after the lock is released; one read per provider per call.
    std::map<std::string, std::optional<std::string>> sync_modes;
    std::vector<UnsyncedSession> kept;
    for (auto& row : rows) {
        // A new key starts with an empty mode. If the config cannot be loaded it stays empty,
        // which skips that provider's sessions for this call and also prevents a second load
        // attempt. Five sessions of one provider thus cost one load.
        auto [mode, inserted] = sync_modes.try_emplace(row.session.provider);
        if (inserted) {
            if (auto config = config::load_provider_config(row.session.provider)) {
                mode->second = config->sync_mode;
            }
        }
        if (mode->second && wanted_for_upload(*mode->second, row.core_metrics_status)) {
            // Only the session is moved out, after the status beside it has been read; the row is
            // not used again.
            kept.push_back(std::move(row.session));
        }
    }
    return kept;
}

Result<void> mark_session_synced(std::string_view session_id, const std::optional<std::string>& server_session_id) {
    const auto changed = TRY(execute(std::string(kMarkSynced) + "WHERE session_id = ?",
                                     {common::now_millis(), sql_value(server_session_id), std::string(session_id)}));
    // SQLite counts matched rows even when the values stay the same, so 0 means that no row has
    // this session_id, not that it was already synced.
    if (changed == 0) {
        return fail(std::string(kNoRowsText));
    }
    detail::log("DEBUG", fmt::format("✓ Marked session {} as synced", session_id));
    return {};
}

Result<void> mark_metrics_pending(std::string_view session_id) {
    // Touches the metrics status alone. A session whose provider uses "Transcript and Metrics"
    // therefore remains a candidate if it was one.
    const auto changed =
        TRY(execute("UPDATE agent_sessions SET core_metrics_status = 'pending' WHERE session_id = ?",
                    {std::string(session_id)}));
    if (changed == 0) {
        return fail(std::string(kNoRowsText));
    }
    return {};
}

Result<UploadVersion> get_upload_version(std::string_view session_id) {
    auto guard = TRY(detail::connected());
    auto statement = TRY(guard.connection()->prepare(
        "SELECT uploaded_at, file_size, assessment_completed_at FROM agent_sessions WHERE session_id = ?"));
    TRY(statement.bind_all({std::string(session_id)}));
    if (!TRY(statement.step())) {
        return fail(std::string(kNoRowsText));
    }
    UploadVersion version;
    version.uploaded_at = TRY(statement.integer(0));
    version.file_size = TRY(statement.integer(1));
    version.assessment_completed_at = TRY(statement.optional_integer(2));
    return version;
}

// Compares and marks in a single UPDATE, so no other write can slip in between the check and the
// change. If uploaded_at was 100 when the version was read and is 200 now, the WHERE matches
// nothing and the row keeps its unsynced state.
Result<bool> mark_session_synced_if_unchanged(std::string_view session_id, const UploadVersion& version) {
    auto guard = TRY(detail::connected());
    Connection& connection = *guard.connection();
    // assessment_completed_at is compared with IS because it may be NULL: "= NULL" is never true
    // in SQL, so an unrated session could never be marked. The monostate binds NULL, so this path
    // stores no server session id.
    const auto changed = TRY(connection.execute(
        std::string(kMarkSynced) +
            "WHERE session_id = ? AND uploaded_at = ? AND file_size = ? AND assessment_completed_at IS ?",
        {common::now_millis(), SqlValue(std::monostate{}), std::string(session_id), version.uploaded_at,
         version.file_size, sql_value(version.assessment_completed_at)}));
    if (changed == 0) {
        // Gone and changed are told apart: only a changed row is left for the next poll.
        if (TRY(count_rows_of(connection, session_id)) == 0) {
            return fail(std::string(kNoRowsText));
        }
        return false;
    }
    detail::log("DEBUG", fmt::format("✓ Marked session {} as synced", session_id));
    return true;
}

// Leaves synced_to_server as it is; the reason alone removes the row from the candidates. A later
// failure overwrites the earlier reason.
Result<void> mark_session_sync_failed(std::string_view session_id, std::string_view reason) {
    const auto changed = TRY(execute("UPDATE agent_sessions SET sync_failed_reason = ? WHERE session_id = ?",
                                     {std::string(reason), std::string(session_id)}));
    if (changed == 0) {
        return fail(std::string(kNoRowsText));
    }
    detail::log("INFO", fmt::format("✗ Marked session {} as sync failed: {}", session_id, reason));
    return {};
}

Result<std::vector<FailedSession>> get_failed_sessions() {
    auto guard = TRY(detail::connected());
    auto statement = TRY(guard.connection()->prepare(
        "SELECT id, provider, project_name, session_id, file_name, file_path, file_size, cwd, sync_failed_reason "
        "FROM agent_sessions WHERE sync_failed_reason IS NOT NULL ORDER BY created_at DESC"));
    std::vector<FailedSession> sessions;
    while (TRY(statement.step())) {
        FailedSession session;
        session.id = TRY(statement.text(0));
        session.provider = TRY(statement.text(1));
        session.project_name = TRY(statement.text(2));
        session.session_id = TRY(statement.text(3));
        session.file_name = TRY(statement.text(4));
        session.file_path = TRY(statement.text(5));
        session.file_size = TRY(statement.integer(6));
        session.cwd = TRY(statement.optional_text(7));
        session.sync_failed_reason = TRY(statement.text(8));
        sessions.push_back(std::move(session));
    }
    return sessions;
}

Result<UploadStats> get_upload_stats() {
    // The pending count is what the upload queue would take, so it runs the candidate query first.
    const auto pending = TRY(get_unsynced_sessions()).size();
    auto guard = TRY(detail::connected());
    UploadStats stats;
    stats.pending = static_cast<std::int64_t>(pending);
    stats.synced = TRY(count(*guard.connection(), "SELECT COUNT(*) FROM agent_sessions WHERE synced_to_server = 1"));
    // Counts failed, untimed and unwanted rows too, so pending plus synced can be less than total:
    // 10 rows with 6 synced, 1 failed and 1 refused by its sync mode give pending 2.
    stats.total = TRY(count(*guard.connection(), "SELECT COUNT(*) FROM agent_sessions"));
    return stats;
}

// Deletes whole rows, not just their failure marks. Having nothing to delete counts as success.
Result<void> clear_failed_sessions() {
    TRY(execute("DELETE FROM agent_sessions WHERE sync_failed_reason IS NOT NULL"));
    detail::log("INFO", "✓ Cleared all failed sessions from database");
    return {};
}

Result<void> retry_failed_sessions() {
    // Both columns are reset because the candidate query demands both: no reason and
    // synced_to_server = 0.
    TRY(execute("UPDATE agent_sessions SET sync_failed_reason = NULL, synced_to_server = 0 "
                "WHERE sync_failed_reason IS NOT NULL"));
    detail::log("INFO", "✓ Retrying all failed sessions");
    return {};
}

// Matches the id column, not session_id as the mark functions do. An unknown id returns 0 rather
// than an error.
Result<std::int64_t> remove_session_by_id(std::string_view id) {
    const auto removed = TRY(execute("DELETE FROM agent_sessions WHERE id = ?", {std::string(id)}));
    if (removed > 0) {
        detail::log("INFO", fmt::format("✓ Removed session {} from database", id));
    }
    return removed;
}

Result<std::int64_t> retry_session_by_id(std::string_view id) {
    // The condition on the reason keeps a session that has not failed untouched, so an already
    // synced one is not queued again; the result is then 0.
    const auto reset = TRY(execute(
        "UPDATE agent_sessions SET sync_failed_reason = NULL, synced_to_server = 0 "
        "WHERE id = ? AND sync_failed_reason IS NOT NULL",
        {std::string(id)}));
    if (reset > 0) {
        detail::log("INFO", fmt::format("✓ Retrying session {}", id));
    }
    return reset;
}

}  // namespace tessaroke::database
