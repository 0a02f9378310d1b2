#include "providers/unavailable.h"

#include <fmt/format.h>

namespace tessaroke::providers {

std::string unavailable_provider_error(std::string_view provider_id) {
    std::string_view name = provider_id;
    if (provider_id == "claude-code") {
        name = "Claude Code";
    } else if (provider_id == "codex") {
        name = "Codex";
    } else if (provider_id == "github-copilot") {
        name = "GitHub Copilot CLI";
    } else if (provider_id == "cursor") {
        name = "Cursor";
    } else if (provider_id == "gemini-code") {
        name = "Gemini CLI";
    } else if (provider_id == "opencode") {
        name = "OpenCode";
    }
    return fmt::format("{} provider is not available yet", name);
}

}  // namespace tessaroke::providers
