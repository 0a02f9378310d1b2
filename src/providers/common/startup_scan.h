#pragma once
// What a provider's watcher does first on its own thread: the sessions written while no watcher
// ran (new, or changed since their rows were recorded) are converted and recorded, as a
// historical scan does; the unchanged ones are left as they are.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_config.h"

#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::common::startup_scan {

// The projects a scan of the provider's settings takes: every one for "ALL", else the selected.
std::optional<std::vector<std::string>> selection_of(const config::ProviderConfig& config);

// Runs `scan` (the provider's historical scan of the watched selection) and records what it
// found; failures are logged to the provider's log and end nothing. Nothing is done while the
// database is not open.
void catch_up(std::string_view provider_id,
              const std::function<Result<std::vector<session_info::SessionInfo>>()>& scan);

}  // namespace tessaroke::providers::common::startup_scan
