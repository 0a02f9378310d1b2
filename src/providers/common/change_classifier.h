#pragma once
// What a handled change of a session means for the watcher's log: new, significant (grew by at
// least 1024 bytes since the previous handled change) or minor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/common/session_state.h"

namespace tessaroke::providers::common::change_classifier {

// How one provider names itself in its change lines ("Claude Code").
struct ChangeTexts {
    std::string provider_id;   // the log the lines go to
    std::string display_name;  // "🆕 New {display name} session detected: {id}"
};

// The line for a change of this kind: "🆕 New {name} session detected: {id}" for a new session,
// "📝 {name} session changed: {id} (size: {size} bytes)" for a significant change, nothing for
// a minor one.
std::optional<std::string> change_line(const ChangeTexts& texts, session_state::ChangeKind kind,
                                       std::string_view session_id, std::uint64_t size);

// Records the change in the session state (times, size, active flag) and writes its line, if
// any, at INFO to the provider's log. A log line that cannot be written is reported on standard
// error.
session_state::ChangeKind record_and_log(session_state::SessionStateManager& states, const ChangeTexts& texts,
                                         std::string_view session_id, std::uint64_t size);

}  // namespace tessaroke::providers::common::change_classifier
