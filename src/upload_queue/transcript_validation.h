#pragma once
// Whether a JSON Lines text looks like a session transcript: some line is an object with a
// "timestamp" member.

#include <optional>
#include <string>
#include <string_view>

namespace tessaroke::upload_queue::validation {

struct TranscriptCheck {
    bool valid = false;
    std::optional<std::string> reason;  // present exactly when not valid
};

// Never fails; the first three unparsable lines are logged to "upload-queue" at WARN.
TranscriptCheck validate_jsonl_timestamps(std::string_view text);

}  // namespace tessaroke::upload_queue::validation
