/*
 * Turns a provider id that reached no route into error text, searching a fixed table of ids and
 * display names to choose between two messages.
 */
#include "providers/unavailable.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace tessaroke::providers {

std::string unrouted_provider_error(std::string_view provider_id) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNames{{
        {"claude-code", "Claude Code"},
        {"codex", "Codex"},
        {"github-copilot", "GitHub Copilot CLI"},
        {"cursor", "Cursor"},
        {"gemini-code", "Gemini CLI"},
        {"opencode", "OpenCode"},
    }};
    for (const auto& [id, name] : kNames) {
        if (id == provider_id) {
            return fmt::format("{} provider is not available yet", name);
        }
    }
    // Matching is exact, so an empty id or "Codex" with a capital also ends here.
    return fmt::format("Unsupported provider: {}", provider_id);
}

}  // namespace tessaroke::providers
