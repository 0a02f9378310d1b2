#include "providers/common/canonical_sink.h"

#include <array>
#include <functional>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_writer.h"
#include "logging/logging.h"
#include "providers/canonical/message.h"
#include "providers/common/canonical_path.h"

namespace tessaroke::providers::common::canonical_sink {

Result<WrittenFile> write_canonical_transcript(std::string_view provider, const std::optional<std::string>& cwd,
                                    std::string_view session_id, std::string_view content,
                                    std::string_view fallback_project) {
    auto path = TRY(canonical_path::get_canonical_path(provider, cwd, session_id, fallback_project));
    const std::uint64_t size = TRY(canonical::write_transcript_file(path, content));
    return WrittenFile{std::move(path), size, std::nullopt};
}

Result<CanonicalWriter> open_canonical_transcript(std::string_view provider, const std::optional<std::string>& cwd,
                                                  std::string_view session_id, std::string_view fallback_project) {
    auto path = TRY(canonical_path::get_canonical_path(provider, cwd, session_id, fallback_project));
    auto file = TRY(tessaroke::common::AtomicFileWriter::open(path));
    return CanonicalWriter{std::move(path), std::move(file)};
}

Result<void> CanonicalWriter::write(std::string_view bytes) {
    TRY(file.write(bytes));
    constexpr std::size_t limit = KeptEnds::kBytes;
    if (ends.head.size() < limit) {
        ends.head.append(bytes.substr(0, limit - ends.head.size()));
    }
    if (bytes.size() >= limit) {
        ends.tail.assign(bytes.substr(bytes.size() - limit));
    } else {
        ends.tail.append(bytes);
        if (ends.tail.size() > 2 * limit) {  // cut back now and then, not on every piece
            ends.tail.erase(0, ends.tail.size() - limit);
        }
    }
    kept += bytes.size();
    return {};
}

Result<WrittenFile> CanonicalWriter::commit() {
    const std::uint64_t size = TRY(file.commit());
    WrittenFile written{path, size, std::nullopt};
    if (kept == size) {
        if (ends.tail.size() > KeptEnds::kBytes) {
            ends.tail.erase(0, ends.tail.size() - KeptEnds::kBytes);
        }
        written.ends = std::move(ends);
    }
    return written;
}

std::unique_lock<std::mutex> lock_session_writes(std::string_view provider, std::string_view session_id) {
    // A fixed set: memory does not grow with the sessions seen, and two sessions that share a
    // lock only wait for each other. Enough of them that a scan's workers, each holding one for
    // the whole of a conversion, seldom draw the same one.
    static std::array<std::mutex, 1024> locks;
    const std::size_t at = std::hash<std::string_view>{}(provider) * 31 + std::hash<std::string_view>{}(session_id);
    return std::unique_lock<std::mutex>(locks[at % locks.size()]);
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

bool publish_session_updated(const events::bus::EventBus& bus, std::string_view provider,
                             const FileChangeEvent& change) {
    auto published = bus.publish(provider, events::types::SessionUpdated{.session_id = change.session_id,
                                                                         .project_name = change.project_name,
                                                                         .file_path = change.file_path.string(),
                                                                         .file_size = change.file_size,
                                                                         .git_branch = change.git_branch,
                                                                         .git_commit = change.git_commit});
    if (!published) {
        log_line(provider, "ERROR", fmt::format("Failed to publish session event: {}", published.error()));
        return false;
    }
    return true;
}

void log_line(std::string_view provider, std::string_view level, std::string_view message) {
    // A rehearsed conversion rebuilds what the scan already did and logged: its notes would
    // only say it all again. A warning or an error may be news, so it stays.
    if ((level == "DEBUG" || level == "INFO") && tessaroke::common::AtomicFileWriter::Rehearsal::active()) {
        return;
    }
    if (auto logged = logging::log_provider_event(provider, level, message); !logged) {
        std::cerr << "Logging error: " << logged.error() << '\n';
    }
}

bool NotedMessages::note(std::string_view provider, std::string_view message) {
    std::string key = fmt::format("{} {}", provider, message);
    const std::lock_guard lock(guard_);
    if (capacity_ == 0 || noted_.contains(key)) {
        return capacity_ == 0;
    }
    if (order_.size() == capacity_) {
        noted_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(key);
    noted_.insert(std::move(key));
    return true;
}

void log_once(std::string_view provider, std::string_view level, std::string message) {
    // Enough for every record a large corpus leaves out; a few megabytes at most.
    static NotedMessages noted(8192);
    if (noted.note(provider, message)) {
        log_line(provider, level, message);
    }
}

}  // namespace tessaroke::providers::common::canonical_sink
