/*
 * Keeps activity entries as lines of JSON in one file per UTC day and reads them back from the
 * end. Adding appends to the current day's file; reading walks the files by descending name and
 * their lines backwards, skipping what it cannot parse.
 */
#include "logging/activity_log.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/time.h"
#include "config/config.h"
#include "common/text.h"

namespace tessaroke::logging {
namespace {

namespace fs = std::filesystem;

// A folder that cannot be opened gives an empty list, so reading before anything was logged is not
// an error.
std::vector<fs::path> daily_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        return files;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        // extension() is exactly what follows the last dot, and none for a name like ".jsonl".
        if (it->path().extension() == ".jsonl") {
            files.push_back(it->path());
        }
    }
    // Newest first only as long as the names sort in the order of their dates.
    std::sort(files.begin(), files.end(), std::greater<>());
    return files;
}

}  // namespace

Result<void> add_activity_log(const config::ActivityLogEntry& entry, std::chrono::system_clock::time_point now) {
    TRY(config::ensure_logs_dir());
    const fs::path path = TRY(config::get_logs_dir()) / (common::utc_date(now) + ".jsonl");
    // JSON escapes line breaks inside strings, so an entry stays on one line and the reader can
    // split on them.
    const std::string line = common::dump_compact(nlohmann::ordered_json(entry)) + "\n";
    // One write per line: concurrent adds to the same append-mode file never interleave.
    return common::append_file(path, line);
}

Result<std::vector<config::ActivityLogEntry>> get_activity_logs(std::optional<std::uint64_t> limit) {
    const fs::path folder = TRY(config::get_logs_dir());
    std::vector<config::ActivityLogEntry> entries;
    // Without a limit this is never true; a limit of 0 returns before any file is read.
    auto full = [&] { return limit && entries.size() >= *limit; };
    if (full()) {
        return entries;
    }
    for (const fs::path& file : daily_files(folder)) {
        const auto text = common::read_utf8_text(file);  // unreadable or not UTF-8: the file is skipped
        if (!text) {
            continue;
        }
        const auto lines = common::split_lines(*text);
        // Lines are appended, so the last one is the latest.
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            const auto parsed = common::parse_strict(*line);
            // A damaged line costs only itself, not the rest of the file.
            if (!parsed) {
                continue;
            }
            auto entry = config::activity_log_entry_from_json(*parsed);
            if (!entry) {
                continue;
            }
            entries.push_back(std::move(*entry));
            if (full()) {
                return entries;
            }
        }
    }
    return entries;
}

}  // namespace tessaroke::logging
