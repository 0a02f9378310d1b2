#include "providers/session_scanner.h"

#include <filesystem>
#include <system_error>

#include "paths/paths.h"
#include "providers/claude/scanner.h"
#include "providers/copilot/scanner.h"
#include "providers/codex/scanner.h"
#include "providers/opencode/scanner.h"
#include "providers/cursor/discovery.h"
#include "providers/cursor/scanner.h"
#include "providers/gemini/scanner.h"
#include "providers/unavailable.h"

namespace tessaroke::providers::session_scanner {

Result<std::vector<common::session_info::SessionInfo>> scan_all_sessions_filtered(
    std::string_view provider_id, std::string_view home_directory,
    const std::optional<std::vector<std::string>>& selected_projects) {
    // Cursor's home, while the field holds the default, is where the tool itself keeps its files
    // (its environment may move them), so that is the folder whose absence means no history.
    const std::string home = provider_id == "cursor" ? cursor::config_root(home_directory).string()
                                                     : paths::expand_tilde(home_directory);
    std::error_code error;
    // A provider that was never set up on this machine simply has no history.
    if (!std::filesystem::exists(home, error) || error) {
        return std::vector<common::session_info::SessionInfo>{};
    }
    // One route per built-in provider; the others answer "not available yet".
    if (provider_id == "claude-code") {
        return claude::scanner::scan_sessions_filtered(home, selected_projects);
    }
    if (provider_id == "cursor") {
        return cursor::scanner::scan_sessions_filtered(selected_projects, cursor::chats_dir(home_directory));
    }
    if (provider_id == "github-copilot") {
        return copilot::scanner::scan_sessions_filtered(home, selected_projects);
    }
    if (provider_id == "codex") {
        return codex::scanner::scan_sessions_filtered(home, selected_projects);
    }
    if (provider_id == "opencode") {
        return opencode::scanner::scan_sessions_filtered(home, selected_projects);
    }
    if (provider_id == "gemini-code") {
        return gemini::scanner::scan_sessions_filtered(home, selected_projects);
    }
    return fail(unrouted_provider_error(provider_id));
}

}  // namespace tessaroke::providers::session_scanner
