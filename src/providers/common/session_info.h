#pragma once
// One session found by a provider's scan of its history, and its JSON form in command replies.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::providers::common::session_info {

using DateTime = std::chrono::system_clock::time_point;  // UTC

struct SessionTiming {
    DateTime start;
    DateTime end;
    std::int64_t duration_ms = 0;  // end minus start, truncated toward zero; negative when end < start
};

// What recording takes from a session's canonical file: whether it has no bytes, the working
// folder its first lines name, and the times of its first and last timed lines.
struct CanonicalFacts {
    bool empty = false;
    std::optional<std::string> cwd;
    std::optional<SessionTiming> timing;
};

struct SessionInfo {
    std::string provider;
    std::string project_name;
    std::string session_id;
    std::filesystem::path file_path;  // the canonical file
    std::string file_name;
    std::optional<DateTime> session_start_time;
    std::optional<DateTime> session_end_time;
    std::optional<std::int64_t> duration_ms;
    std::uint64_t file_size = 0;
    std::optional<std::string> content;
    std::optional<std::string> cwd;
    std::optional<std::string> project_hash;
    // The branch and the starting commit the transcript itself records (git_facts), for the
    // database row; not part of the reply form.
    std::optional<std::string> git_branch;
    std::optional<std::string> git_commit;
    // Taken from the canonical file while it was written, so that recording need not read it
    // again (or why they could not be); absent: recording reads them from the file.
    std::optional<Result<CanonicalFacts>> canonical_facts;
    // What the canonical file was converted from (see source_signature), recorded with the row.
    std::optional<std::string> source_signature;
    // Other sessions whose files the conversion read (the sessions a replay repeats): their
    // files are part of what the canonical file was converted from. Not part of the reply form.
    std::vector<std::string> named_sessions;
    // Taken from its row because nothing changed: recording leaves the row as it is.
    bool recorded = false;
    // Taken from its row, its source found the same under new inodes: recording changes the row's
    // signature to `source_signature` and nothing else.
    bool signature_refreshed = false;
};

// All twelve keys in field order, absent values as null, times as RFC 3339 UTC with "Z".
// Fails with "path contains invalid UTF-8 characters" for a path that is not UTF-8.
Result<nlohmann::ordered_json> to_json(const SessionInfo& info);
Result<nlohmann::ordered_json> to_json(const std::vector<SessionInfo>& infos);
// The compact text of the above.
Result<std::string> to_json_text(const SessionInfo& info);
Result<std::string> to_json_text(const std::vector<SessionInfo>& infos);
// The text a command reply sends for to_json(infos): the same bytes (invalid UTF-8 outside the
// path replaced, as the reply's writer does), written straight to the text without a tree of
// values, for scans that list thousands of sessions.
Result<std::string> to_reply_text(const std::vector<SessionInfo>& infos);

}  // namespace tessaroke::providers::common::session_info
