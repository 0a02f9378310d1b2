#include "providers/providers.h"

#include <algorithm>

#include <fmt/format.h>

#include "providers/claude/scanner.h"
#include "providers/unavailable.h"

namespace tessaroke::providers {

Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view provider_id, std::string_view home_directory) {
    (void)home_directory;  // handed on unchanged to each provider's own scanner once it exists
    // One route per provider; each answers "not available" until its provider is built in.
    if (provider_id == "claude-code") {
        return claude::scanner::scan_projects(home_directory);
    }
    if (provider_id == "codex") {
        return fail(unavailable_provider_error(provider_id));
    }
    if (provider_id == "github-copilot") {
        return fail(unavailable_provider_error(provider_id));
    }
    if (provider_id == "cursor") {
        return fail(unavailable_provider_error(provider_id));
    }
    if (provider_id == "gemini-code") {
        return fail(unavailable_provider_error(provider_id));
    }
    if (provider_id == "opencode") {
        return fail(unavailable_provider_error(provider_id));
    }
    return fail(fmt::format("Unsupported provider: {}", provider_id));
}

std::vector<config::ProjectInfo> sort_projects_by_modified(
    std::vector<std::pair<std::chrono::system_clock::time_point, config::ProjectInfo>> projects) {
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
