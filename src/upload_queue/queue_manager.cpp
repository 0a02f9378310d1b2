/*
 * Turns provider history sessions into queued uploads and answers list, status, remove and retry
 * requests. A historical session passes through the transcript check, the test against uploaded
 * hashes and the choice of a project name before it is appended to the in-memory queue under its
 * lock. The other calls leave that queue alone: they read or change database rows, and the list
 * call maps those rows to the same item type. An unsuitable or duplicate session ends in success
 * with a log line, while a file that cannot be checked or read is an error.
 */
#include "upload_queue/queue_manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/files.h"
#include "common/uuid.h"
#include "database/uploads.h"
#include "logging/logging.h"
#include "project_metadata/project_metadata.h"
#include "upload_queue/hashing.h"
#include "upload_queue/transcript_validation.h"
#include "validation/validation.h"

namespace tessaroke::upload_queue::queue_manager {
namespace {

using Clock = std::chrono::system_clock;

// The result is dropped on purpose: a log line that cannot be written must not stop a queue
// operation.
void log(std::string_view level, const std::string& message) {
    (void)logging::log_provider_event("upload-queue", level, message);
}

void log_skip(const std::string& file_name, const std::string& reason) {
    log("WARN", fmt::format("⚠ Skipping historical upload: {} ({})", file_name, reason));
}

// The transcript as it will be uploaded: the checked path and its hash, or the content itself.
struct CheckedTranscript {
    // The resolved path from the file check, or the session's own path when the text came in
    // memory.
    std::filesystem::path path;
    std::string hash;
    std::uint64_t size = 0;
    // Set for in-memory sessions alone; a file's text is dropped once it has been hashed.
    std::optional<std::string> content;
};

// None when the session is skipped (the skip line is already logged).
Result<std::optional<CheckedTranscript>> check_transcript(const providers::common::session_info::SessionInfo& session) {
    // Presence decides, not length: a session with empty content takes the in-memory branch below
    // and is skipped there as an empty transcript, without its file being read.
    if (!session.content) {
        // A failed file check or read is an error for the caller, unlike an unsuitable transcript,
        // which gives an empty optional inside a successful result.
        auto checked = ::tessaroke::validation::validate_session_file(session.file_path.native());
        if (!checked) {
            return fail(checked.error().message());
        }
        auto [resolved, size] = std::move(*checked);
        auto text = common::read_utf8_text(resolved);
        if (!text) {
            return fail(fmt::format("Failed to read file: {}", text.error()));
        }
        const auto check = upload_queue::validation::validate_jsonl_timestamps(*text);
        if (!check.valid) {
            log_skip(session.file_name, check.reason.value_or(""));
            return std::nullopt;
        }
        // The bytes just checked are the ones hashed, so the name fits what passed.
        return CheckedTranscript{std::move(resolved), hashing::calculate_content_hash_sha256(*text), size, std::nullopt};
    }
    const std::string& content = *session.content;
    // Tested before the text is parsed or hashed, so an oversized session costs neither. The limit
    // is inclusive: 104857600 bytes pass, 104857601 are skipped.
    if (content.size() > kMaxContentBytes) {
        log_skip(session.file_name,
                 fmt::format("content size ({} bytes) exceeds maximum ({} bytes)", content.size(), kMaxContentBytes));
        return std::nullopt;
    }
    const auto check = upload_queue::validation::validate_jsonl_timestamps(content);
    if (!check.valid) {
        log_skip(session.file_name, check.reason.value_or(""));
        return std::nullopt;
    }
    return CheckedTranscript{session.file_path, hashing::calculate_content_hash_sha256(content), content.size(), content};
}

// Cannot fail: without a working directory, or when no metadata can be extracted from it, the name
// the session arrived with is used and a warning is logged.
std::string project_name_for(const providers::common::session_info::SessionInfo& session) {
    if (!session.cwd) {
        log("WARN", fmt::format("⚠ No CWD available for session {} - cannot extract project metadata, using Claude "
                                "folder name",
                                session.session_id));
        return session.project_name;
    }
    const std::string& cwd = *session.cwd;
    log("INFO", fmt::format("📁 Extracting project metadata from CWD: {} (for session {}, Claude folder: {})", cwd,
                            session.session_id, session.project_name));
    auto project = project_metadata::extract_project_metadata(cwd);
    if (!project) {
        log("WARN", fmt::format("⚠ Could not extract project metadata from {} (session {}): {} - using Claude folder "
                                "name instead",
                                cwd, session.session_id, project.error()));
        return session.project_name;
    }
    log("INFO", fmt::format("✓ Extracted project metadata: {} (type: {}, git: {}) - will embed in upload payload",
                            project->name, project->project_type, project->git_remote_url.value_or("none")));
    // The name is all that goes into the item; the type and the git remote are used here for the
    // log line.
    return project->name;
}

types::UploadItem failed_item(const database::FailedSession& row) {
    types::UploadItem item;
    item.id = row.id;
    item.provider = row.provider;
    item.project_name = row.project_name;
    item.file_path = row.file_path;
    item.file_name = row.file_name;
    // The moment of listing, not of the original queueing, so it differs from call to call.
    item.queued_at = Clock::now();
    // A fixed figure for every failed row, not a count read from the database.
    item.retry_count = 3;
    item.last_error = row.sync_failed_reason;
    // The column is signed. Without the clamp a size of -1 would turn into 18446744073709551615;
    // with it the item shows 0.
    item.file_size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.file_size, 0));
    item.session_id = row.session_id;
    item.cwd = row.cwd;
    return item;
}

}  // namespace

// The id stays the row id, the same one that remove_item and retry_item look up. The queue time is
// the time of this conversion.
types::UploadItem item_from_unsynced_row(const database::UnsyncedSession& row) {
    types::UploadItem item;
    item.id = row.id;
    item.provider = row.provider;
    item.project_name = row.project_name;
    item.file_path = row.file_path;
    item.file_name = row.file_name;
    item.queued_at = Clock::now();
    item.file_size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.file_size, 0));
    item.session_id = row.session_id;
    item.cwd = row.cwd;
    return item;
}

// Three separate readings, not one snapshot, so a session that changes state between them may be
// counted twice or not at all. A count of 0 can also mean that its query failed.
types::UploadStatus get_status(const common::Guarded<ProcessingCount>& processing_count) {
    types::UploadStatus status;
    if (auto stats = database::get_upload_stats()) {
        status.pending = static_cast<std::uint64_t>(std::max<std::int64_t>(stats->pending, 0));
    }
    status.processing = processing_count.with_lock([](const ProcessingCount& count) { return count.value(); });
    if (auto failed = database::get_failed_sessions()) {
        status.failed = failed->size();
    }
    return status;
}

// The two locks are taken one after the other, never nested, and neither is held while the file is
// read or the project metadata extracted.
Result<void> add_historical_session(common::Guarded<QueueState>& queue,
                                    const common::Guarded<UploadedHashes>& uploaded_hashes,
                                    const providers::common::session_info::SessionInfo& session) {
    auto checked = TRY(check_transcript(session));
    if (!checked) {
        return {};
    }
    const bool duplicate =
        uploaded_hashes.with_lock([&](const UploadedHashes& hashes) { return hashes.contains(checked->hash); });
    if (duplicate) {
        log("INFO", fmt::format("⚡ Skipping duplicate historical upload: {} (already uploaded)", session.file_name));
        return {};
    }
    // Done after the duplicate test, so a session that is already uploaded does not cost a
    // metadata extraction.
    std::string project_name = project_name_for(session);
    log("INFO", fmt::format("📝 Creating upload item for session {} with project name: {} (Claude folder: {})",
                            session.session_id, project_name, session.project_name));

    types::UploadItem item;
    item.id = common::new_uuid_v4();
    item.provider = session.provider;
    item.project_name = std::move(project_name);
    item.file_path = std::move(checked->path);
    item.file_name = session.file_name;
    item.queued_at = Clock::now();
    item.file_hash = std::move(checked->hash);
    item.file_size = checked->size;
    item.session_id = session.session_id;
    item.content = std::move(checked->content);
    item.cwd = session.cwd;

    // The test and the append share one lock. Were they separate, two callers could both find the
    // session absent and queue it twice. The item is moved from only when it is really appended.
    const bool queued = queue.with_lock([&](QueueState& state) {
        if (state.holds(session.session_id)) {
            return false;
        }
        state.items.push_back(std::move(item));
        return true;
    });
    if (!queued) {
        log("INFO", fmt::format("⚡ Skipping historical upload: {} (already queued)", session.file_name));
    }
    return {};
}

// The two queries are independent: if one fails, its list stays empty and the other is still
// filled. Row order is kept as the database gives it.
types::QueueItems get_all_items() {
    types::QueueItems items;
    if (auto rows = database::get_unsynced_sessions()) {
        for (const auto& row : *rows) {
            items.pending.push_back(item_from_unsynced_row(row));
        }
    }
    if (auto rows = database::get_failed_sessions()) {
        for (const auto& row : *rows) {
            items.failed.push_back(failed_item(row));
        }
    }
    return items;
}

Result<void> remove_item(std::string_view id) {
    auto removed = database::remove_session_by_id(id);
    if (!removed) {
        return fail(fmt::format("Failed to remove item: {}", removed.error()));
    }
    // A delete that matches no row is no database error, so the count is what tells the caller
    // that the id was unknown.
    if (*removed == 0) {
        return fail("Item not found in database");
    }
    return {};
}

// Only the row is reset; nothing is put in the in-memory queue here. A count of 0 covers both an
// unknown id and a row that has not failed, hence the double wording of the error.
Result<void> retry_item(std::string_view id) {
    auto reset = database::retry_session_by_id(id);
    if (!reset) {
        return fail(fmt::format("Failed to retry item: {}", reset.error()));
    }
    if (*reset == 0) {
        return fail("Item not found or not in failed state");
    }
    return {};
}

}  // namespace tessaroke::upload_queue::queue_manager
