#pragma once
// Upload bookkeeping: which sessions wait for upload, which were uploaded, which failed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tessaroke::database {

struct UnsyncedSession {
    std::string id;
    std::string provider;
    std::string project_name;
    std::string session_id;
    std::string file_name;
    std::string file_path;
    std::int64_t file_size = 0;
    std::optional<std::string> cwd;
    std::optional<std::int64_t> session_start_time;
    std::optional<std::int64_t> session_end_time;
};

struct FailedSession {
    std::string id;
    std::string provider;
    std::string project_name;
    std::string session_id;
    std::string file_name;
    std::string file_path;
    std::int64_t file_size = 0;
    std::optional<std::string> cwd;
    std::string sync_failed_reason;
};

struct UploadStats {
    std::int64_t pending = 0;
    std::int64_t synced = 0;
    std::int64_t total = 0;
};

// Upload candidates, oldest first: unsynced, timed, not failed, and asked for by the
// provider's sync mode ("Transcript and Metrics"; "Metrics Only" once core metrics completed).
Result<std::vector<UnsyncedSession>> get_unsynced_sessions();
// Both marks fail with "Query returned no rows" when the session has no row.
Result<void> mark_session_synced(std::string_view session_id, const std::optional<std::string>& server_session_id);

// What a row holds that the writers asking for a new upload change: the update of the session
// stamps uploaded_at (and its size), a rating stamps assessment_completed_at.
struct UploadVersion {
    std::int64_t uploaded_at = 0;
    std::int64_t file_size = 0;
    std::optional<std::int64_t> assessment_completed_at;
    bool operator==(const UploadVersion&) const = default;
};
// Read before an upload reads anything else; "Query returned no rows" when there is no row.
Result<UploadVersion> get_upload_version(std::string_view session_id);
// Marks the session synced only while its row still holds `version`: false, with the row left
// unsynced, when it changed during the upload, so the next poll uploads the new state.
Result<bool> mark_session_synced_if_unchanged(std::string_view session_id, const UploadVersion& version);
Result<void> mark_session_sync_failed(std::string_view session_id, std::string_view reason);
// Asks for the session's core metrics to be computed again (its stored row cannot be read):
// until then a "Metrics Only" upload does not pick it.
Result<void> mark_metrics_pending(std::string_view session_id);
// Newest first.
Result<std::vector<FailedSession>> get_failed_sessions();
Result<UploadStats> get_upload_stats();
Result<void> clear_failed_sessions();
Result<void> retry_failed_sessions();
// By row id (the id column); return the number of rows deleted or reset (0 or 1).
Result<std::int64_t> remove_session_by_id(std::string_view id);
Result<std::int64_t> retry_session_by_id(std::string_view id);

}  // namespace tessaroke::database
