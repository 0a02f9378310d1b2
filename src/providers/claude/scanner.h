#pragma once
// What Claude Code keeps on disk, on demand: its projects (one folder each in <home>/projects)
// and the session transcripts of the chosen projects, each converted into its canonical file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_config.h"
#include "providers/claude/converter_utils.h"
#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::claude::scanner {

// The only part of a transcript line the scanner reads.
struct ClaudeLogEntry {
    std::optional<std::string> session_id;  // "sessionId"; null counts as absent
    std::optional<std::string> timestamp;   // RFC 3339 text; null counts as absent
};

// One whole JSON value (white space around it allowed): an object whose other members are
// ignored, or the two-element array form. A member of another type, or given twice, refuses it.
Result<ClaudeLogEntry> parse_log_entry(std::string_view line);

// The projects of the Claude home: `home_directory` ("~" expanded) when it exists, else
// ~/.claude; newest modification first. No "projects" folder gives an empty list.
// "Claude home directory not found. Tried: {home}" names the argument as passed.
Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory);

// Every transcript of the selected projects (all of them when `selected` is absent; an empty
// list selects none), converted into its canonical file, in discovery order. A transcript that
// fails is logged as WARN and left out. `home` is already expanded. A watcher's start-up pass
// gives `left`, where the conversions it makes are left for the watcher to continue.
Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(
    const std::filesystem::path& home, const std::optional<std::vector<std::string>>& selected,
    converter_utils::StartUpConversions* left = nullptr);

}  // namespace tessaroke::providers::claude::scanner
