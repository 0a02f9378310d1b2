/*
 * Keeps one progress record per provider id in memory and answers the commands that read or reset
 * it. A scan applies scan_started and then scan_finished or scan_failed; a sync applies
 * sync_started, the queueing updates, and then sync_finished or sync_stopped. Each update runs on
 * the stored record under one mutex. Readers get a copy, and upload progress is worked out on that
 * copy from the queue's counts, so the stored record does not itself turn complete.
 */
#include "commands/sync_progress.h"

#include <map>
#include <mutex>
#include <utility>

#include "commands/app_state.h"
#include "commands/command_support.h"
#include "upload_queue/queue_manager.h"

namespace tessaroke::commands {
namespace {

struct Store {
    std::mutex mutex;
    // The transparent std::less<> lets find take a string_view, so a lookup builds no temporary
    // string.
    std::map<std::string, SessionSyncProgress, std::less<>> records;
};

Store& store() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static Store* instance = new Store;  // never destroyed: commands may run until exit
    return *instance;
}

}  // namespace

Result<nlohmann::ordered_json> to_json(const SessionSyncProgress& progress) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["is_scanning"] = progress.is_scanning;
    out["is_syncing"] = progress.is_syncing;
    out["total_sessions"] = progress.total_sessions;
    out["synced_sessions"] = progress.synced_sessions;
    out["current_provider"] = progress.current_provider;
    out["current_project"] = progress.current_project;
    // The one step that can fail; its error replaces the whole reply, so no partly filled object
    // is returned.
    out["sessions_found"] = TRY(providers::common::session_info::to_json(progress.sessions_found));
    out["errors"] = progress.errors;
    out["is_complete"] = progress.is_complete;
    out["initial_queue_size"] =
        progress.initial_queue_size ? nlohmann::ordered_json(*progress.initial_queue_size) : nlohmann::ordered_json();
    out["is_uploading"] = progress.is_uploading;
    return out;
}

SessionSyncProgress get_sync_progress_for_provider(std::string_view provider_id) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    if (auto it = s.records.find(provider_id); it != s.records.end()) {
        // The whole record is copied under the lock, found sessions included, so the caller can go
        // on without it.
        return it->second;
    }
    return SessionSyncProgress{};
}

void update_sync_progress_for_provider(std::string_view provider_id, const SyncProgressUpdate& update) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.records.find(provider_id);
    if (it == s.records.end()) {
        // The key string is built only on a miss; later updates of the same provider find the
        // record by view.
        it = s.records.emplace(std::string(provider_id), SessionSyncProgress{}).first;
    }
    // Runs with the mutex held, and the mutex is not recursive: an update that called back into
    // this store would deadlock.
    update(it->second);
}

void remove_sync_progress_for_provider(std::string_view provider_id) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    if (auto it = s.records.find(provider_id); it != s.records.end()) {
        s.records.erase(it);
    }
}

namespace sync_updates {

// Each update owns what it puts in, so nothing is copied while the store's lock is held.
SyncProgressUpdate scan_started(std::string provider_id) {
    // The lambda is mutable because it moves its captured string out. Such an update is therefore
    // good for one call; a second would store a moved-from value.
    return [provider_id = std::move(provider_id)](SessionSyncProgress& p) mutable {
        p.is_scanning = true;
        p.current_provider = std::move(provider_id);
        p.errors.clear();
        p.sessions_found.clear();
    };
}

SyncProgressUpdate scan_failed(std::string error) {
    return [error = std::move(error)](SessionSyncProgress& p) mutable {
        p.errors.push_back(std::move(error));
        p.is_scanning = false;
    };
}

SyncProgressUpdate scan_finished(std::vector<providers::common::session_info::SessionInfo> sessions) {
    return [sessions = std::move(sessions)](SessionSyncProgress& p) mutable {
        p.is_scanning = false;
        // The count is taken before the move on the next line, which empties the captured vector.
        p.total_sessions = sessions.size();
        p.sessions_found = std::move(sessions);
    };
}

SyncProgressUpdate sync_started() {
    return [](SessionSyncProgress& p) {
        p.is_syncing = true;
        p.is_complete = false;
        p.synced_sessions = 0;
        p.errors.clear();
    };
}

SyncProgressUpdate session_being_queued(std::string project_name) {
    return [project_name = std::move(project_name)](SessionSyncProgress& p) mutable {
        p.current_project = std::move(project_name);
    };
}

SyncProgressUpdate queueing_failed(std::string error) {
    return [error = std::move(error)](SessionSyncProgress& p) mutable { p.errors.push_back(std::move(error)); };
}

// `pending` becomes the baseline that later upload counts are measured against. Queueing is over
// but uploading has just begun, so is_complete stays false until refresh_upload_progress sees the
// queue drained.
SyncProgressUpdate sync_finished(std::uint64_t pending) {
    return [pending](SessionSyncProgress& p) {
        p.is_syncing = false;
        p.is_complete = false;
        p.is_uploading = true;
        p.initial_queue_size = pending;
    };
}

SyncProgressUpdate sync_stopped() {
    return [](SessionSyncProgress& p) { p.is_syncing = false; };
}

}  // namespace sync_updates

void refresh_upload_progress(SessionSyncProgress& progress, std::uint64_t remaining) {
    if (!progress.initial_queue_size || !progress.is_uploading) {
        return;
    }
    const std::uint64_t initial = *progress.initial_queue_size;
    // With 10 queued at first and 4 remaining, 6 are synced. If other work raises the remaining
    // count to 12, the result is 0; the unsigned subtraction would otherwise wrap to a huge
    // number.
    progress.synced_sessions = remaining > initial ? 0 : initial - remaining;
    if (remaining == 0 && initial != 0) {
        progress.is_complete = true;
        progress.is_uploading = false;
    }
}

CommandResult get_session_sync_progress(const Call& call) {
    const auto state = TRY(call.state<AppState>());
    // Only a key of the in-memory store: an unknown id reads the default record.
    const std::string provider_id = TRY(call.text("providerId"));
    SessionSyncProgress progress = get_sync_progress_for_provider(provider_id);
    // Asked after the copy was taken: the store's lock is never held across the database.
    if (progress.initial_queue_size && progress.is_uploading) {
        // The queue is looked up only for a record that is uploading, so other records can be read
        // without it.
        const auto queue = TRY(upload_queue_of(*state));
        const auto status = upload_queue::queue_manager::get_status(queue->processing_count());
        refresh_upload_progress(progress, status.pending + status.processing);
    }
    return to_json(progress);
}

CommandResult reset_session_sync_progress(const Call& call) {
    const auto state = TRY(call.state<AppState>());
    const std::string provider_id = TRY(call.text("providerId"));
    // Everything that can fail is fetched before the first change, so a failed call leaves both
    // the record and the hashes as they were.
    const auto queue = TRY(upload_queue_of(*state));
    remove_sync_progress_for_provider(provider_id);
    queue->clear_uploaded_hashes();
    return nullptr;
}

}  // namespace tessaroke::commands
