#pragma once
// What a provider's watcher does first on its own thread: the sessions written while no watcher
// ran (new, or changed since their rows were recorded) are converted and recorded, as a
// historical scan does; the unchanged ones are left as they are.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/files.h"
#include "config/provider_config.h"

#include "providers/common/historical_scan.h"
#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::common::startup_scan {

// The projects a scan of the provider's settings takes: every one for "ALL", else the selected.
std::optional<std::vector<std::string>> selection_of(const config::ProviderConfig& config);

// Runs `scan` (the provider's historical scan of the watched selection) and records what it
// found; failures are logged to the provider's log and end nothing. Nothing is done while the
// database is not open.
void catch_up(std::string_view provider_id,
              const std::function<Result<std::vector<session_info::SessionInfo>>()>& scan);

// After the scan of a start-up pass that hands over to `left`: each session it took from its row
// (found unchanged) is passed over, by its source's modification time, with `rebuild(candidate,
// into)`, which converts that candidate as the scan would and leaves its progress `into`.
template <class Left, class Rebuild>
void pass_over_unchanged(Left& left, const std::vector<session_info::SessionInfo>& found,
                         const std::vector<historical_scan::Candidate>& candidates, Rebuild rebuild) {
    std::unordered_map<std::string, const historical_scan::Candidate*> by_session;  // the last one wins
    for (const auto& candidate : candidates) {
        if (!candidate.session_id.empty()) {
            by_session[candidate.session_id] = &candidate;
        }
    }
    for (const auto& session : found) {
        const auto at = session.recorded ? by_session.find(session.session_id) : by_session.end();
        if (at == by_session.end()) {
            continue;
        }
        const auto facts = tessaroke::common::file_facts(at->second->source);
        if (!facts) {
            continue;
        }
        left.pass_over(facts->mtime_ns, [rebuild, candidate = *at->second](auto& into) {
            rebuild(candidate, static_cast<Left&>(into));
        });
    }
}

}  // namespace tessaroke::providers::common::startup_scan
