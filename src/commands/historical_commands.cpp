/*
 * Two commands that meet in one progress record per provider. The scan loads the provider's
 * settings, has the scanner collect the sessions, records them in the database and leaves the list
 * in the progress record; the sync takes the list from there and offers the sessions one by one to
 * the upload queue. A scan must therefore have finished before the sync has work to do. Both write
 * the provider's log and the record as they go, while only the scan sends events to the page.
 */
#include "commands/historical_commands.h"

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/app_state.h"
#include "commands/command_support.h"
#include "commands/sync_progress.h"
#include "common/files.h"
#include "common/names.h"
#include "config/config.h"
#include "config/provider_config.h"
#include "database/connection.h"
#include "providers/common/canonical_path.h"
#include "providers/common/db_helpers.h"
#include "providers/common/historical_scan.h"
#include "providers/common/session_info.h"
#include "providers/session_scanner.h"
#include "upload_queue/queue_manager.h"

namespace tessaroke::commands {
namespace {

using providers::common::session_info::SessionInfo;

constexpr std::string_view kRescanProgress = "rescan-progress";
// Compared whole with the provider's `sync_mode`. The sync's error message spells the same words
// by hand, so the two must change together.
constexpr std::string_view kSyncMode = "Transcript and Metrics";
// The payload's members are written in ascending order of their names. `unread` is there only
// on the "complete" event of a scan that passed sessions over (unreadable or refused by the
// database), so the page does not tell the user that everything went in.
struct ScanProgress {
    // The views in this struct own nothing: their text has to live until emit_progress has copied
    // it into the payload, which holds for the temporaries built in the calls below.
    std::string_view provider;
    std::string_view phase;
    // Stays 0 until the first session is processed, then counts from one. The "complete" event
    // sets it to `total`, even when the database refused some sessions.
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string message;
    std::uint64_t unread = 0;
    // Sessions read but not written to the cache, and the first one's file and reason.
    std::uint64_t unwritten = 0;
    std::string_view unwritten_reason;
};

// An ordered_json keeps the order of insertion, so the order of these assignments is the order the
// page receives. A new member goes in at its alphabetical place.
void emit_progress(const shell::AppHandle& app, const ScanProgress& progress) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["current"] = progress.current;
    payload["message"] = progress.message;
    payload["phase"] = progress.phase;
    payload["provider"] = progress.provider;
    payload["total"] = progress.total;
    if (progress.unread > 0) {
        payload["unread"] = progress.unread;
    }
    if (progress.unwritten > 0) {
        payload["unwritten"] = progress.unwritten;
        payload["unwritten_reason"] = progress.unwritten_reason;
    }
    app.emit(kRescanProgress, payload);
}

// How the sync's log line shows a session's working folder.
std::string debug_cwd(const std::optional<std::string>& cwd) {
    return cwd ? fmt::format("Some({})", common::quote_path(*cwd)) : std::string("None");
}

}  // namespace

// Between scan_started and scan_finished every error return first puts scan_failed into the
// progress record. A new early return in that stretch has to do the same, or the record goes on
// showing a running scan.
CommandResult scan_historical_sessions(const Call& call) {
    const shell::AppHandle& app = call.app();
    const std::string provider_id = TRY(call.text("providerId"));
    // The id names a log file and a progress record: only the six are let through.
    TRY(common::check_provider_id(provider_id));

    log_progress(provider_id, "INFO", fmt::format("🔍 Starting historical session scan for {}", provider_id));
    emit_progress(app, {.provider = provider_id, .phase = "starting", .message = "Starting scan..."});
    update_sync_progress_for_provider(provider_id, sync_updates::scan_started(provider_id));

    const auto settings = config::load_provider_config(provider_id);
    if (!settings) {
        std::string error = fmt::format("Failed to load provider config: {}", settings.error());
        update_sync_progress_for_provider(provider_id, sync_updates::scan_failed(error));
        return fail(std::move(error));
    }
    if (!settings->enabled) {
        std::string error = fmt::format("Provider '{}' is not enabled", provider_id);
        log_progress(provider_id, "WARN", "⚠ " + error);
        update_sync_progress_for_provider(provider_id, sync_updates::scan_failed(error));
        return fail(std::move(error));
    }

    log_progress(provider_id, "INFO", fmt::format("📂 Scanning directory: {}", settings->home_directory));
    emit_progress(app, {.provider = provider_id,
                        .phase = "scanning",
                        .message = fmt::format("Scanning directory: {}", settings->home_directory)});

    // No value means no filter. A selection other than "ALL" passes its list on even when it is
    // empty, so "nothing selected" is not turned into "everything" here.
    std::optional<std::vector<std::string>> filter;
    if (settings->project_selection == "ALL") {
        log_progress(provider_id, "INFO", "📋 Using ALL project selection - scanning all projects");
    } else {
        log_progress(provider_id, "INFO",
                     fmt::format("📋 Filtering to {} selected projects: {}", settings->selected_projects.size(),
                                 fmt::join(settings->selected_projects, ", ")));
        filter = settings->selected_projects;
    }

    // No call takes this tally, yet it is read after the scan for what the scan passed over. It
    // has to exist before the scan starts and stay alive until the "complete" event is sent.
    const providers::common::historical_scan::UnreadTally unread_sources;
    auto scanned =
        providers::session_scanner::scan_all_sessions_filtered(provider_id, settings->home_directory, filter);
    if (!scanned) {
        log_progress(provider_id, "WARN", fmt::format("✗ Failed to scan sessions: {}", scanned.error()));
        update_sync_progress_for_provider(provider_id, sync_updates::scan_failed(scanned.error()));
        return fail(std::move(scanned.error()));
    }
    // Refers into `scanned` and is valid only until the list is moved out near the end of this
    // function.
    const std::vector<SessionInfo>& sessions = *scanned;
    const std::uint64_t total = sessions.size();
    const std::uint64_t unwritten = unread_sources.unwritten();
    const std::string& unwritten_reason = unread_sources.unwritten_reason();
    // Nothing could be written to the cache (a read-only or full disk, a file in the folder's
    // place): a failed scan, not an empty success.
    if (total == 0 && unwritten > 0) {
        // With 0 sessions returned and 3 unwritten the scan fails here; with 2 returned and 3
        // unwritten it goes on and only warns; with 0 and 0 it is a successful scan of nothing.
        std::string error =
            fmt::format("Failed to write any of the {} sessions found to the cache: {}", unwritten, unwritten_reason);
        log_progress(provider_id, "WARN", "✗ " + error);
        update_sync_progress_for_provider(provider_id, sync_updates::scan_failed(error));
        return fail(std::move(error));
    }

    log_progress(provider_id, "INFO", fmt::format("✓ Scan complete: found {} sessions", total));
    if (unwritten > 0) {
        log_progress(provider_id, "WARN",
                     fmt::format("⚠ {} sessions could not be written to the cache: {}", unwritten, unwritten_reason));
    }
    emit_progress(app, {.provider = provider_id,
                        .phase = "processing",
                        .total = total,
                        .message = fmt::format("Found {} sessions, inserting into database...", total)});

    // Raised by the failure callback below. This count, not `inserted`, decides whether the scan
    // as a whole failed.
    std::uint64_t unrecorded = 0;
    const auto recorded = providers::common::db_helpers::record_historical_sessions(
        provider_id, sessions,
        [&](std::uint64_t i) {
            // Every tenth session and the last one are reported, to keep the number of events
            // down. With 25 sessions `i` passes at 0, 10, 20 and 24, and the page sees 1, 11, 21
            // and 25.
            if (i % 10 == 0 || i == total - 1) {
                emit_progress(app, {.provider = provider_id,
                                    .phase = "processing",
                                    .current = i + 1,
                                    .total = total,
                                    .message = fmt::format("Processing session {} of {}...", i + 1, total)});
            }
        },
        [&](const SessionInfo& session, const std::string& error) {
            log_progress(provider_id, "WARN",
                         fmt::format("⚠ Failed to insert session {}: {}", session.session_id, error));
            ++unrecorded;
        });
    const std::uint64_t inserted = recorded.inserted;
    const std::string& first_error = recorded.first_error;

    log_progress(provider_id, "INFO", fmt::format("✓ Inserted {} sessions into database", inserted));
    // Sessions found and none stored (database locked, unusable or gone) is a failed scan, not
    // an empty success; the sessions are not handed to the sync either.
    if (total > 0 && unrecorded == total) {
        // With 40 sessions, 40 refusals end the scan here, while 39 only give a warning. The test
        // on `total` keeps an empty scan, where 0 equals 0, from counting as a failure.
        std::string error = fmt::format("Failed to record any of the {} sessions found: {}", total, first_error);
        log_progress(provider_id, "WARN", "✗ " + error);
        update_sync_progress_for_provider(provider_id, sync_updates::scan_failed(error));
        return fail(std::move(error));
    }
    if (unrecorded > 0) {
        log_progress(provider_id, "WARN",
                     fmt::format("⚠ {} of {} sessions could not be recorded in the database", unrecorded, total));
    }
    // Kept under a stand-in project, they are counted so that the user knows where they went.
    const auto without_folder = static_cast<std::uint64_t>(
        std::count_if(sessions.begin(), sessions.end(), [](const SessionInfo& session) {
            return providers::common::canonical_path::is_without_known_folder(session.cwd, session.file_path);
        }));
    // Empty when the count is zero, so the message closes directly with its full stop; with 3 such
    // sessions it reads "sessions (3 without a known folder)."
    const std::string folder_note =
        without_folder > 0 ? fmt::format(" ({} without a known folder)", without_folder) : std::string();
    // `unread` adds up two losses: sources the scan passed over and sessions the database refused.
    // With 3 of the first and 2 of the second the page gets 5.
    emit_progress(app, {.provider = provider_id,
                        .phase = "complete",
                        .current = total,
                        .total = total,
                        .message = fmt::format("Scan complete! Found and inserted {} sessions{}.", inserted, folder_note),
                        .unread = unread_sources.count() + unrecorded,
                        .unwritten = unwritten,
                        .unwritten_reason = unwritten_reason});

    // Thousands of sessions: the reply goes as text written straight from them, not as a tree.
    auto reply = providers::common::session_info::to_reply_text(sessions);
    // This empties the list `sessions` refers to, so the reply text has to be built before it and
    // nothing after it may read `sessions`. The record is completed before the reply's own error
    // is looked at: if the text could not be made, the command fails but a sync still finds the
    // sessions.
    update_sync_progress_for_provider(provider_id, sync_updates::scan_finished(std::move(*scanned)));
    return shell::raw_json(TRY(std::move(reply)));
}

// A session the queue refuses ends neither the loop nor the command. The caller still gets null,
// and the refusal shows up in the progress record and the log.
CommandResult sync_historical_sessions(const Call& call) {
    const auto state = TRY(call.state<AppState>());
    const std::string provider_id = TRY(call.text("providerId"));
    TRY(common::check_provider_id(provider_id));
    const auto queue = TRY(upload_queue_of(*state));

    log_progress(provider_id, "INFO", fmt::format("📤 Starting historical session sync for {}", provider_id));

    const auto settings = config::load_provider_config(provider_id);
    // This check and the one on the sync mode come before sync_started, so a sync turned away here
    // leaves the progress record as it was.
    if (!settings) {
        return fail(fmt::format("Failed to load provider config: {}", settings.error()));
    }
    if (settings->sync_mode != kSyncMode) {
        std::string error = fmt::format(
            "Sync mode is set to '{}'. Please change it to 'Transcript and Metrics' in provider settings to enable "
            "synchronization.",
            settings->sync_mode);
        log_progress(provider_id, "WARN", "⚠ " + error);
        return fail(std::move(error));
    }

    // A failed load is only a warning: set_config is skipped and the sessions are queued all the
    // same.
    if (auto account = config::load_config()) {
        queue->set_config(std::move(*account));
        log_progress(provider_id, "INFO", "✓ Upload queue configured");
    } else {
        log_progress(provider_id, "WARN", "⚠ Failed to load config for upload queue");
    }

    update_sync_progress_for_provider(provider_id, sync_updates::sync_started());
    // A vector of its own, because the loop below updates the same record while it walks the
    // sessions. It is read after sync_started, so that update must leave `sessions_found` in
    // place.
    const std::vector<SessionInfo> sessions = get_sync_progress_for_provider(provider_id).sessions_found;
    if (sessions.empty()) {
        std::string error = "No sessions found to sync. Run scan first.";
        log_progress(provider_id, "WARN", "⚠ " + error);
        // Takes back the sync_started from above; without it the record would show a sync that is
        // still running.
        update_sync_progress_for_provider(provider_id, sync_updates::sync_stopped());
        return fail(std::move(error));
    }

    const std::size_t total = sessions.size();
    log_progress(provider_id, "INFO", fmt::format("📋 Queueing {} sessions for upload", total));
    std::int32_t queued = 0;
    std::int32_t refused = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const SessionInfo& session = sessions[i];
        update_sync_progress_for_provider(provider_id, sync_updates::session_being_queued(session.project_name));
        log_progress(provider_id, "INFO",
                     fmt::format("  [{}/{}] Queueing session {} (project: {}, cwd: {})", i + 1, total,
                                 session.session_id, session.project_name, debug_cwd(session.cwd)));
        auto added =
            upload_queue::queue_manager::add_historical_session(queue->queue(), queue->uploaded_hashes(), session);
        if (added) {
            ++queued;
        } else {
            std::string error = fmt::format("Failed to queue {}: {}", session.file_name, added.error());
            // Logged first, because the next call moves the text away.
            log_progress(provider_id, "ERROR", "✗ " + error);
            update_sync_progress_for_provider(provider_id, sync_updates::queueing_failed(std::move(error)));
            ++refused;
        }
    }
    // With 10 sessions and 2 refusals this reads "Queued 8/10 sessions (2 errors)".
    log_progress(provider_id, "INFO", fmt::format("✓ Queued {}/{} sessions ({} errors)", queued, total, refused));

    // The call names no provider, so `pending` need not equal the number queued by this sync.
    const auto status = upload_queue::queue_manager::get_status(queue->processing_count());
    update_sync_progress_for_provider(provider_id, sync_updates::sync_finished(status.pending));
    log_progress(provider_id, "INFO",
                 fmt::format("📊 Upload queue status: {} pending, {} processing", status.pending, status.processing));
    return nullptr;
}

}  // namespace tessaroke::commands
