#include "providers/session_scanner.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "paths.h"
#include "providers/claude/scanner.h"
#include "providers/unavailable.h"

namespace tessaroke::providers::session_scanner {

Result<std::vector<common::session_info::SessionInfo>> scan_all_sessions_filtered(
    std::string_view provider_id, std::string_view home_directory,
    const std::optional<std::vector<std::string>>& selected_projects) {
    (void)selected_projects;  // handed on to each provider's own scanner once it exists
    const std::string home = paths::expand_tilde(home_directory);
    std::error_code error;
    // A provider that was never set up on this machine simply has no history.
    if (!std::filesystem::exists(home, error) || error) {
        return std::vector<common::session_info::SessionInfo>{};
    }
    // One route per provider; each answers "not available" until its provider is built in.
    if (provider_id == "claude-code") {
        return claude::scanner::scan_sessions_filtered(home, selected_projects);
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

}  // namespace tessaroke::providers::session_scanner
