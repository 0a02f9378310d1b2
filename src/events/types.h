#pragma once
// What the session event bus carries from the provider watchers to its consumers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessaroke::events::types {

// A UTC date-time with nanosecond resolution.
using DateTime = std::chrono::system_clock::time_point;

// A session was detected or its transcript changed and its canonical file was rewritten.
struct SessionUpdated {
    std::string session_id;
    std::string project_name;
    std::string file_path;  // the session's canonical transcript
    std::uint64_t file_size = 0;
    std::optional<std::string> git_branch = std::nullopt;  // the branch the transcript records, if it does
    // Set by a pass that converted the whole session from a source it signed (see
    // source_signature): recorded with the row, so that the next pass can leave it as it is.
    std::optional<std::string> source_signature = std::nullopt;
    std::optional<std::string> source_project = std::nullopt;
    // The commit the transcript records the session starting from, if it does.
    std::optional<std::string> git_commit = std::nullopt;
};

// A session has ended.
struct SessionCompleted {
    std::string session_id;
    std::optional<DateTime> start_time;
    std::optional<DateTime> end_time;
};

// A session's upload failed for good.
struct SessionSyncFailed {
    std::string session_id;
    std::string reason;
};

using SessionEventPayload = std::variant<SessionUpdated, SessionCompleted, SessionSyncFailed>;

struct SessionEvent {
    std::string provider;
    SessionEventPayload payload;
    std::uint64_t sequence = 0;
    DateTime timestamp;
};

}  // namespace tessaroke::events::types
