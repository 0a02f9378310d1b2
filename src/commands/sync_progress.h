#pragma once
// Per-provider progress of the historical scan and sync, kept in memory only. The scan leaves
// the sessions it found here, and the sync takes its work list from here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/call.h"
#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::commands {

// JSON keys in declaration order, snake case; initial_queue_size null when absent.
struct SessionSyncProgress {
    bool is_scanning = false;
    bool is_syncing = false;
    std::uint64_t total_sessions = 0;
    std::uint64_t synced_sessions = 0;
    std::string current_provider;
    std::string current_project;
    std::vector<providers::common::session_info::SessionInfo> sessions_found;
    std::vector<std::string> errors;
    bool is_complete = false;
    std::optional<std::uint64_t> initial_queue_size;
    bool is_uploading = false;
};

// Fails only for a session path that is not UTF-8.
Result<nlohmann::ordered_json> to_json(const SessionSyncProgress& progress);

using SyncProgressUpdate = std::function<void(SessionSyncProgress&)>;

// The store keyed by provider id, taken as the caller gives it (only the scan creates records,
// after checking its id). Its one mutex is held only while one record is copied, changed or
// removed.
// A copy of the record, or the default record when there is none (no entry is created).
SessionSyncProgress get_sync_progress_for_provider(std::string_view provider_id);
// Applies `update` to the record under the store's lock, creating a default record first.
// `update` must not throw; do allocation-heavy work before the call and move the result in.
void update_sync_progress_for_provider(std::string_view provider_id, const SyncProgressUpdate& update);
// Removes the provider's record; nothing when there is none.
void remove_sync_progress_for_provider(std::string_view provider_id);

// The updates the scan and the sync apply.
namespace sync_updates {
SyncProgressUpdate scan_started(std::string provider_id);
SyncProgressUpdate scan_failed(std::string error);
SyncProgressUpdate scan_finished(std::vector<providers::common::session_info::SessionInfo> sessions);
SyncProgressUpdate sync_started();
SyncProgressUpdate session_being_queued(std::string project_name);
SyncProgressUpdate queueing_failed(std::string error);
SyncProgressUpdate sync_finished(std::uint64_t pending);
SyncProgressUpdate sync_stopped();
}  // namespace sync_updates

// What a reply shows of a record while its upload is followed: `remaining` is the upload
// queue's pending plus processing count. Changes only the copy.
void refresh_upload_progress(SessionSyncProgress& progress, std::uint64_t remaining);

// `providerId`, state injected. The record, refreshed from the upload queue while uploading.
CommandResult get_session_sync_progress(const Call& call);
// `providerId`, state injected. Drops the record and empties the uploaded-hash set. Null.
CommandResult reset_session_sync_progress(const Call& call);

}  // namespace tessaroke::commands
