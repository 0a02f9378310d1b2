#pragma once
// Every GitHub Copilot CLI session of a Copilot home, converted into its canonical file: the
// folder layout (`session-state/<id>/events.jsonl`) and the older flat one (`<id>.jsonl`).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::copilot::scanner {

// The event logs below `<home>/session-state`, in listing order: `<id>/events.jsonl` for each
// session folder that has one, and each non-hidden `*.jsonl` entry beside them.
std::vector<std::filesystem::path> find_event_logs(const std::filesystem::path& session_folder);

// Sessions of the selected projects (all when `selected` is absent; an empty list selects
// none), in listing order. A session that fails is logged as WARN "Failed to parse Copilot
// session {path}: {e}" and left out; one without a working folder fails. `home` is already
// expanded. "Failed to read Copilot session directory: {e}".
Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(
    const std::filesystem::path& home, const std::optional<std::vector<std::string>>& selected);

}  // namespace tessaroke::providers::copilot::scanner
