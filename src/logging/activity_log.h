#pragma once
// The daily activity log: logs/<YYYY-MM-DD>.jsonl, one file per UTC date of adding.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "config/activity_log_entry.h"
#include "result.h"

namespace tessaroke::logging {

// Appends the entry as one compact JSON line to the file of `now`'s UTC date (never the entry's
// own timestamp), creating the logs folder (0700) and the file as needed.
Result<void> add_activity_log(const config::ActivityLogEntry& entry,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Newest first: the latest file's last line leads. At most `limit` entries. Only a missing home
// folder is an error; a missing folder, unreadable file or unparsable line is skipped.
Result<std::vector<config::ActivityLogEntry>> get_activity_logs(std::optional<std::uint64_t> limit = std::nullopt);

}  // namespace tessaroke::logging
