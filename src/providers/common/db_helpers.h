#pragma once
// Recording a detected session in the local database from its canonical file: the session row
// with file facts, timing, working folder and git state, and its link to a project.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "providers/common/canonical_sink.h"
#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::common::db_helpers {

using session_info::CanonicalFacts;
using session_info::SessionTiming;

// The projects that the sessions recorded inside one open transaction were linked to, by the
// working folder they were linked from: a later session of the same folder goes in already
// linked, and each project's row is refreshed once, before the transaction commits, instead of
// once per session. Only valid while that transaction is open.
struct LinkedProjects {
    struct Project {
        std::string id;
        std::string name;
        std::string type;
    };
    std::unordered_map<std::string, Project> by_cwd;
    std::unordered_map<std::string, std::int64_t> touched;  // project id: when it was last linked to
};

// A session found on disk, by a watcher or a historical scan. The views are borrowed for the call.
struct DetectedSession {
    std::string_view provider;
    std::string_view project_name;
    std::string_view session_id;
    std::filesystem::path file_path;  // the canonical file
    std::uint64_t file_size = 0;
    std::optional<std::string> file_hash;
    bool is_historical = false;
    // The branch the transcript records: a historical detection stores it when the row has none,
    // a live one in place of the working folder's HEAD.
    std::optional<std::string> git_branch;
    // The commit the transcript records the session starting from: its first commit, and its
    // latest too where the working folder's HEAD cannot tell one (or is never read).
    std::optional<std::string> git_commit;
    // What the canonical file holds, when taken while it was written; read from the file otherwise.
    const Result<CanonicalFacts>* facts = nullptr;
    // What a scan converted the session from and the project it found it in (see
    // source_signature); absent for a live detection, whose row then records none.
    std::optional<std::string> source_signature;
    std::optional<std::string> source_project;
    // Set by a caller that records inside a batch: the "saved" line is left here, to be written
    // once the batch has committed.
    std::string* saved_line = nullptr;
    // Set by a caller that records inside a batch: the projects linked so far in it.
    LinkedProjects* linked = nullptr;
    // Set by a caller that found no "unknown-folder" folder in the provider's cache: no copy
    // there can be left to remove.
    bool without_fallback_copies = false;
};

// Inserts the session's row, or updates it when the session id already has one, then links it
// to the project of its working folder. Live detections (`is_historical` false) take the branch
// and HEAD commit of the repository that holds the working folder, the branch and first commit
// the transcript records before them; historical ones keep the git values already recorded (or
// take the transcript's) and never open a repository. Only the row's insert or update can fail
// the call; the error is the database layer's text.
Result<void> insert_session_immediately(const DetectedSession& session);

// What recording a historical scan's sessions came to.
struct RecordedSessions {
    std::uint64_t inserted = 0;
    std::uint64_t unrecorded = 0;
    std::string first_error;  // of the first session refused
};

// Records a historical scan's sessions in scan order, as a few transactions of many sessions
// each. A session taken from its row unchanged (`recorded`) is counted as recorded and not written. `before_each` is called with each session's index before it is recorded; `refused` with
// each session the database did not take (its own failure, or its batch's failed commit).
RecordedSessions record_historical_sessions(
    std::string_view provider, const std::vector<session_info::SessionInfo>& sessions,
    const std::function<void(std::uint64_t index)>& before_each,
    const std::function<void(const session_info::SessionInfo&, const std::string& error)>& refused);

// What recording takes from a canonical file, from the two ends its writer kept; the file is read
// only where they do not settle it. The same as reading the file just written.
Result<CanonicalFacts> canonical_facts(const canonical_sink::WrittenFile& written);

// Gives a scanned session the times its row is given, so that the scan's reply shows what was
// recorded: those of the canonical file's first and last timed lines, none when it has none or
// cannot be read. The facts are read here unless the scanner kept them, and kept for recording.
void set_recorded_times(session_info::SessionInfo& info);

// Start from the first and end from the last line whose "timestamp" is an RFC 3339 date-time.
std::optional<SessionTiming> extract_session_timing(std::string_view content);

struct GitState {
    std::optional<std::string> branch;       // short name of HEAD, "HEAD" when detached
    std::optional<std::string> head_commit;  // full hexadecimal id of the HEAD commit
};

// The repository holding `cwd` (searched upward from it); absent values on any failure.
GitState read_git_state(const std::string& cwd);

}  // namespace tessaroke::providers::common::db_helpers
