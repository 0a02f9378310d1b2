/*
 * Builds the boundary line's metadata as a new object and marks the summary line's metadata in
 * place.
 */
#include "providers/common/compaction.h"

namespace tessaroke::providers::common::compaction {

nlohmann::json boundary_metadata(const Boundary& boundary) {
    // The shared facts are set over this copy, so a "trigger" in extra gives way to
    // boundary.trigger when that is present.
    nlohmann::json facts = boundary.extra.is_object() ? boundary.extra : nlohmann::json::object();
    if (boundary.trigger) {
        facts["trigger"] = *boundary.trigger;
    }
    if (boundary.pre_tokens) {
        facts["preTokens"] = *boundary.pre_tokens;
    }
    if (boundary.post_tokens) {
        facts["postTokens"] = *boundary.post_tokens;
    }
    return nlohmann::json{{"compaction", std::move(facts)}};
}

void mark_summary(std::optional<nlohmann::json>& provider_metadata) {
    // Null, an array or a string is replaced too: setting a key on the last two would throw.
    if (!provider_metadata || !provider_metadata->is_object()) {
        provider_metadata = nlohmann::json::object();
    }
    (*provider_metadata)["isCompactSummary"] = true;
}

}  // namespace tessaroke::providers::common::compaction
