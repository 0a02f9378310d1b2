/*
 * Looks up branch and commit independently, each through its own list of paths, so one can be
 * absent while the other is found.
 */
#include "providers/common/git_facts.h"

#include "providers/common/historical_scan.h"

namespace tessaroke::providers::common::git_facts {
namespace {

std::optional<std::string> first_text(const nlohmann::json& record, const std::vector<MemberPath>& places) {
    for (const auto& place : places) {
        // An empty or non-string value counts as missing, so a later place still gets its turn.
        if (auto text = historical_scan::text_at(record, place)) {
            return text;
        }
    }
    return std::nullopt;
}

}  // namespace

GitFacts read_git_facts(const nlohmann::json& record, const GitPlaces& places) {
    // Positional, in GitFacts' member order: both have one type, so a swap would still compile.
    return {first_text(record, places.branch), first_text(record, places.commit)};
}

}  // namespace tessaroke::providers::common::git_facts
