#pragma once
// The OpenCode projects for the settings screen and the start-up step, and where OpenCode's
// data folder is.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "config/provider_config.h"
#include "result.h"

namespace tessaroke::providers::opencode {

// The candidates, in order and without repeats: the configured folder ("~" expanded); its
// parent's .local/share/opencode when it is a ".opencode" folder; ~/.local/share/opencode;
// $XDG_DATA_HOME/opencode. The first holding "opencode.db" or "storage/", or none.
std::optional<std::filesystem::path> find_data_folder(std::string_view home_directory);

// Every project with a working folder that still exists, newest activity first: a git
// project by its worktree, and each folder of the sessions outside git ("global") as a
// project of its own. No data folder gives an empty list. "Failed to get OpenCode projects: {e}".
Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory);

}  // namespace tessaroke::providers::opencode
