#pragma once
// Routing of historical session scans to the six providers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::session_scanner {

// "~" is expanded first; a home folder that does not exist (or cannot be examined) gives an
// empty list before the provider id is looked at. Otherwise the provider's list or its own
// error, unchanged; "Unsupported provider: {id}" for anything but the six ids.
// `selected_projects` absent means every project; present and empty is passed on as such.
Result<std::vector<common::session_info::SessionInfo>> scan_all_sessions_filtered(
    std::string_view provider_id, std::string_view home_directory,
    const std::optional<std::vector<std::string>>& selected_projects);

}  // namespace tessaroke::providers::session_scanner
