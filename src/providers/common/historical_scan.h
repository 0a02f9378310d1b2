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
    // The session the source becomes, when the enumeration can tell: sources of one session
    // are processed one after another in candidate order, so the last one still wins.
    std::string session_id;
};

struct ScanTexts {
    std::string provider_id;   // the log the lines go to
    std::string display_name;  // "📊 Found {n} {display name} sessions"
    std::string failed_subject = "session";  // "Failed to parse {failed subject} {path}: {error}"
};

// Processes the candidates on a bounded pool of workers (`worker_count()`); `process` must be
// safe to call from several threads at once for different sessions. A failure writes WARN
// "Failed to parse {failed subject} {path}: {error}" and the scan goes on; at the end INFO "📊 Found
// {count} {display name} sessions". The sessions that were processed, in candidate order,
// whatever the number of workers.
std::vector<session_info::SessionInfo> run(
    const ScanTexts& texts, const std::vector<Candidate>& candidates,
    const std::function<Result<session_info::SessionInfo>(const Candidate&)>& process);

// The number of workers a scan uses: the processor count unless set.
std::size_t worker_count();
// Sets it for the scans that start afterwards (0 restores the default); for tests and
// benchmarks that compare thread counts.
void set_worker_count(std::size_t workers);

}  // namespace tessaroke::providers::common::historical_scan
