/*
 * Classifies one handled change of a session and logs it: the session state records the change and
 * names its kind, the kind picks the wording, and a line, if there is one, goes to the provider's
 * log.
 */
#include "providers/common/change_classifier.h"

#include <fmt/format.h>

#include "providers/common/canonical_sink.h"

namespace tessaroke::providers::common::change_classifier {

std::optional<std::string> change_line(const ChangeTexts& texts, session_state::ChangeKind kind,
                                       std::string_view session_id, std::uint64_t size) {
    switch (kind) {
    case session_state::ChangeKind::New:
        return fmt::format("🆕 New {} session detected: {}", texts.display_name, session_id);
    case session_state::ChangeKind::Significant:
        return fmt::format("📝 {} session changed: {} (size: {} bytes)", texts.display_name, session_id, size);
    // Leaves the switch for the empty result below, so a minor change is recorded without a line.
    case session_state::ChangeKind::Minor:
        break;
    }
    return std::nullopt;
}

session_state::ChangeKind record_and_log(session_state::SessionStateManager& states, const ChangeTexts& texts,
                                         std::string_view session_id, std::uint64_t size) {
    const auto kind = states.record_change(session_id, size);
    if (const auto line = change_line(texts, kind, session_id, size)) {
        // A rehearsed write drops this INFO line inside log_line, but the state has recorded the
        // change by then.
        canonical_sink::log_line(texts.provider_id, "INFO", *line);
    }
    return kind;
}

}  // namespace tessaroke::providers::common::change_classifier
