#pragma once
// The historical scan of OpenCode: every session of the selected projects converted into its
// canonical file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/session_info.h"
#include "providers/opencode/converter.h"
#include "providers/opencode/parser.h"
#include "result.h"

namespace tessaroke::providers::opencode::scanner {

// A session's canonical file as a whole conversion of its database rows left it, and what lets
// the rows added since be converted alone and appended.
struct Checkpoint {
    parser::Continuation continuation;
    converter::UniqueIds ids;
    std::filesystem::path canonical;
    tessaroke::common::FileFacts written;  // the canonical file as written
    tessaroke::common::FileFacts store;    // the database file read
};

// The conversions of a watcher's start-up pass, by session id, for its watcher to go on from.
using StartUpConversions = common::incremental_conversion::Handover<Checkpoint>;

// `home` is already expanded; the data folder is found from it as the project listing finds
// it, and none gives an empty list. A session is selected by its project name (absent
// `selected`: all; an empty list: none). A session that fails is logged as WARN "Failed to
// parse OpenCode session {id}: {e}" and left out; a project whose sessions cannot be listed
// is a WARN too. Error: "Failed to get OpenCode projects: {e}". A watcher's start-up pass gives
// `left`, where the conversions of database sessions it makes are left for the watcher.
Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(
    const std::filesystem::path& home, const std::optional<std::vector<std::string>>& selected,
    StartUpConversions* left = nullptr);

}  // namespace tessaroke::providers::opencode::scanner
