#pragma once
// Every GitHub Copilot CLI session of a Copilot home, converted into its canonical file: the
// folder layout (`session-state/<id>/events.jsonl`) and the older flat one (`<id>.jsonl`).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "providers/common/git_facts.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/session_info.h"
#include "providers/copilot/parser.h"
#include "result.h"

namespace tessaroke::providers::copilot::scanner {

// The event logs below `<home>/session-state`, in listing order: `<id>/events.jsonl` for each
// session folder that has one, and each non-hidden `*.jsonl` entry beside them.
std::vector<std::filesystem::path> find_event_logs(const std::filesystem::path& session_folder);

// What a whole conversion of one event log leaves for a follower: enough to convert only what
// is appended next, and to tell when that cannot be vouched for.
struct LogProgress {
    std::string session_id;                // as the whole conversion named it
    tessaroke::common::FileFacts source;   // the log as it was read
    std::size_t consumed = 0;
    std::size_t lines = 0;
    std::string head;   // the log's first bytes
    std::string guard;  // the bytes just before `consumed`
    std::optional<std::string> context_cwd;
    std::optional<std::string> yaml_cwd;
    std::optional<parser::ProjectMatch> start_match;
    std::optional<parser::ProjectMatch> result_match;
    std::vector<std::string> trusted_folders;
    parser::ConversionState conversion;
    parser::SessionPlace place;
    std::filesystem::path canonical_path;
    tessaroke::common::FileFacts canonical;  // the canonical file as it was left
    bool canonical_empty = true;
    providers::common::git_facts::GitFacts git;  // what the log's start recorded
};

// The progress after a whole conversion of the log `source` tells into `canonical_path`, whose
// file `canonical` tells, with the log's `head` and `guard` bytes (parser::kEdgeBytes each).
std::unique_ptr<LogProgress> progress_after(const tessaroke::common::FileFacts& source,
                                            const parser::SessionProgress& parsed,
                                            const std::filesystem::path& canonical_path,
                                            const tessaroke::common::FileFacts& canonical, bool canonical_empty,
                                            std::string head, std::string guard);

// The whole conversions of a watcher's start-up pass, by event log, for the watcher to go on from.
using StartUpConversions = providers::common::incremental_conversion::Handover<LogProgress>;

// Sessions of the selected projects (all when `selected` is absent; an empty list selects
// none), in listing order. A session that fails is logged as WARN "Failed to parse Copilot
// session {path}: {e}" and left out; one without a working folder fails. `home` is already
// expanded. "Failed to read Copilot session directory: {e}". A watcher's start-up pass gives
// `left`, where the conversions of single logs read in pieces are left for the watcher.
Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(
    const std::filesystem::path& home, const std::optional<std::vector<std::string>>& selected,
    StartUpConversions* left = nullptr);

}  // namespace tessaroke::providers::copilot::scanner
