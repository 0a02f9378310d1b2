#pragma once
// The git facts a tool records for a session, which the session's row is recorded with: the
// branch it worked on and the commit it started from. Every scanner and watcher fills a row's
// facts here, each provider saying only where its tool keeps them, so that the scan's row and
// the watcher's row of one session always hold the same.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaroke::providers::common::git_facts {

struct GitFacts {
    std::optional<std::string> branch;
    std::optional<std::string> commit;  // the commit the session started from
};

// Where a tool's record of a session keeps them: member paths, outermost first; the first place
// that holds a non-empty text counts. No place: the tool records none.
using MemberPath = std::vector<std::string_view>;
struct GitPlaces {
    std::vector<MemberPath> branch;
    std::vector<MemberPath> commit;
};

GitFacts read_git_facts(const nlohmann::json& record, const GitPlaces& places);

// A row (a scanned session, a watcher's change, a header kept between changes) takes the facts.
template <typename Row>
void fill_git_facts(Row& row, GitFacts facts) {
    row.git_branch = std::move(facts.branch);
    row.git_commit = std::move(facts.commit);
}

template <typename Row>
void fill_git_facts(Row& row, const nlohmann::json& record, const GitPlaces& places) {
    fill_git_facts(row, read_git_facts(record, places));
}

}  // namespace tessaroke::providers::common::git_facts
