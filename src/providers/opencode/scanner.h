#pragma once
// The historical scan of OpenCode: every session of the selected projects converted into its
// canonical file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::opencode::scanner {

// `home` is already expanded; the data folder is found from it as the project listing finds
// it, and none gives an empty list. A session is selected by its project name (absent
// `selected`: all; an empty list: none). A session that fails is logged as WARN "Failed to
// parse OpenCode session {id}: {e}" and left out; a project whose sessions cannot be listed
// is a WARN too. Error: "Failed to get OpenCode projects: {e}".
Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(
    const std::filesystem::path& home, const std::optional<std::vector<std::string>>& selected);

}  // namespace tessaroke::providers::opencode::scanner
