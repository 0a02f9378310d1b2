#pragma once
// Reads a provider log for the log page: newest line first. Besides our own lines it converts
// Codex rollout records ("codex"), OpenCode project records ("opencode") and app.log's text
// lines ("app"); anything else unreadable is skipped.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "result.h"

namespace tessaroke::logging {

// logs/<name>.log only (never the rotated copies). A name that is not a plain file name is
// refused before anything is read; a missing file is an empty list.
Result<std::vector<LogEntry>> read_provider_logs(std::string_view name, std::optional<std::uint64_t> max_count = std::nullopt);

}  // namespace tessaroke::logging
