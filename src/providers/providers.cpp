/*
 * Picks, by exact provider id, the scanner that lists projects and the folders that hold sessions,
 * and puts dated project lists in order. The id checks run in turn, and the first match returns
 * the scanner's result untouched, value or error. The functions share no state and don't call each
 * other.
 */
#include "providers/providers.h"

#include <algorithm>

#include "providers/claude/scanner.h"
#include "providers/copilot/utils.h"
#include "providers/codex/scanner.h"
#include "providers/opencode/scan_projects.h"
#include "providers/cursor/discovery.h"
#include "providers/gemini/utils.h"
#include "paths/paths.h"
#include "providers/unavailable.h"

namespace tessaroke::providers {

Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view provider_id, std::string_view home_directory) {
    // One route per built-in provider; the others answer "not available yet".
    if (provider_id == "claude-code") {
        return claude::scanner::scan_projects(home_directory);
    }
    if (provider_id == "github-copilot") {
        return copilot::utils::scan_projects(home_directory);
    }
    if (provider_id == "codex") {
        return codex::scan_projects(home_directory);
    }
    if (provider_id == "opencode") {
        return opencode::scan_projects(home_directory);
    }
    if (provider_id == "cursor") {
        // The chats folder is resolved first because this scanner takes it instead of the home.
        return cursor::scan_projects(cursor::chats_dir(home_directory));
    }
    if (provider_id == "gemini-code") {
        return gemini::utils::scan_projects(home_directory);
    }
    return fail(unrouted_provider_error(provider_id));
}

ProviderFolders provider_folders(std::string_view provider_id, std::string_view home_directory) {
    if (provider_id == "cursor") {
        return {cursor::config_root(home_directory), cursor::chats_dir(home_directory)};
    }
    // Unknown ids land here too, without an error: the id is not checked.
    std::filesystem::path home = paths::expand_tilde(home_directory);
    return {home, home};
}

std::vector<config::ProjectInfo> sort_projects_by_modified(
    std::vector<std::pair<std::chrono::system_clock::time_point, config::ProjectInfo>> projects) {
    // The comparison must stay strict, as std::stable_sort requires: times 3, 5, 3 become 5, 3, 3,
    // with the first 3 still ahead.
    std::stable_sort(projects.begin(), projects.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<config::ProjectInfo> sorted;
    sorted.reserve(projects.size());
    for (auto& entry : projects) {
        sorted.push_back(std::move(entry.second));
    }
    return sorted;
}

}  // namespace tessaroke::providers
