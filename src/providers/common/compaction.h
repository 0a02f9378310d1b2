#pragma once
// How a compaction (the tool summarising the conversation so far to free its context) stands
// in a canonical transcript, the same for every provider:
// - the boundary is a meta line (isMeta true, role "system", text kBoundaryText) whose
//   providerMetadata holds {"compaction": {"trigger"?, "preTokens"?, "postTokens"?, ...}};
// - the summary the tool wrote is a line whose providerMetadata holds
//   {"isCompactSummary": true}, right after its boundary: a user line, or a meta line where the
//   provider keeps the tool's own texts apart from the person's prompts.
// The metrics count compactions by the summary's mark; the viewer draws the boundary as a
// divider and the summary folded under it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaroke::providers::common::compaction {

inline constexpr std::string_view kBoundaryText = "Conversation compacted";
inline constexpr std::string_view kRole = "system";

struct Boundary {
    std::optional<std::string> trigger;  // "auto", "manual", as the tool says
    std::optional<std::uint64_t> pre_tokens;
    std::optional<std::uint64_t> post_tokens;
    // The tool's own facts, kept beside the shared ones (a checkpoint number, ...).
    nlohmann::json extra = nlohmann::json::object();
};

// {"compaction": {...}}: the boundary line's providerMetadata.
nlohmann::json boundary_metadata(const Boundary& boundary);

// Sets the summary's mark in a line's providerMetadata, keeping what else it holds.
void mark_summary(std::optional<nlohmann::json>& provider_metadata);

}  // namespace tessaroke::providers::common::compaction
