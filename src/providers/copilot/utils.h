#pragma once
// The projects of GitHub Copilot CLI: the folders the user trusted in the tool, or, when none
// gives one, its session folder as the one pseudo-project "copilot-sessions".

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "config/provider_config.h"
#include "providers/common/git_facts.h"
#include "result.h"

namespace tessaroke::providers::copilot::utils {

// The Copilot home: `home_directory` ("~" expanded) when it exists, else ~/.copilot when that
// does; none otherwise.
std::optional<std::filesystem::path> find_copilot_home(std::string_view home_directory);

// In trusted-folder order, not sorted. "GitHub Copilot home directory not found. Tried: {home}"
// names the argument as passed; "Failed to read session directory: {e}".
Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory);

// Removes the session's canonical files other than `kept` from the provider's cache (directly
// in it, or in any project folder of it): a session whose working folder turned out to be
// another one moves, and no stale copy is left to be listed beside it. Only regular files named
// `<session id>.jsonl` are touched; a file that cannot be removed is logged as WARN.
void remove_other_copies(const std::filesystem::path& kept, std::string_view session_id);
// The same with the folders to look in given: `copy_folders()` as it was listed before, which a
// scan lists once for all its sessions (a copy is made only by converting its own session).
void remove_other_copies(const std::filesystem::path& kept, std::string_view session_id,
                         const std::vector<std::filesystem::path>& folders);
// The provider's cache folder and each project folder in it (not a link to one).
std::vector<std::filesystem::path> copy_folders();

// The git facts the tool recorded at the start of a session: its event log's first line is
// its "session.start", whose context names the branch and the HEAD commit. None of either when
// the log does not begin so.
providers::common::git_facts::GitFacts git_facts_of(const std::filesystem::path& event_log);

}  // namespace tessaroke::providers::copilot::utils
