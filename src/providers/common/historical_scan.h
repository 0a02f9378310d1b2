#pragma once
// The shape every provider's historical scan shares: list the project folders, then convert
// each session found, warn about the ones that fail and count the ones that made it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/provider_config.h"
#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::common::historical_scan {

// The folders in `folder` (links to folders count) with valid UTF-8 names and a readable
// modification time of the entry itself, newest first: name, full path, modification time as
// RFC 3339 UTC with "+00:00". Entries that fail a test are skipped silently; hidden folders
// count. The error is the system's text when `folder` cannot be listed.
Result<std::vector<config::ProjectInfo>> list_project_folders(const std::filesystem::path& folder);

// One session source found by a provider's enumeration.
struct Candidate {
    std::string project_name;
    std::filesystem::path source;
};

struct ScanTexts {
    std::string provider_id;   // the log the lines go to
    std::string display_name;  // "📊 Found {n} {display name} sessions"
};

// Processes the candidates in order. A failure writes WARN "Failed to parse session {path}:
// {error}" and the scan goes on; at the end INFO "📊 Found {count} {display name} sessions".
// The sessions that were processed, in candidate order.
std::vector<session_info::SessionInfo> run(
    const ScanTexts& texts, const std::vector<Candidate>& candidates,
    const std::function<Result<session_info::SessionInfo>(const Candidate&)>& process);

}  // namespace tessaroke::providers::common::historical_scan
