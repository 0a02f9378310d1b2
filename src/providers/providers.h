#pragma once
// Routing of project scans to the six providers, and the shared ordering of project lists.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "config/provider_config.h"
#include "result.h"

namespace tessaroke::providers {

// The provider's project list or its own error, unchanged. `home_directory` is passed on as
// stored (possibly "~..."); each provider expands it itself. Anything but the six ids, compared
// exactly, is "Unsupported provider: {id}".
Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view provider_id, std::string_view home_directory);

// Where the sessions of a provider whose home field holds `home_directory` are read from, "~"
// expanded: its home (Cursor's own folder while the field holds the default) and the folder of
// the sessions in it (Cursor's chats; the home itself for the others).
struct ProviderFolders {
    std::filesystem::path home;
    std::filesystem::path sessions;
};
ProviderFolders provider_folders(std::string_view provider_id, std::string_view home_directory);

// Newest first; equal times keep their input order.
std::vector<config::ProjectInfo> sort_projects_by_modified(
    std::vector<std::pair<std::chrono::system_clock::time_point, config::ProjectInfo>> projects);

}  // namespace tessaroke::providers
