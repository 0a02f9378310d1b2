#pragma once
// One queued session and the two replies the front end receives about the queue.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaroke::upload_queue::types {

using DateTime = std::chrono::system_clock::time_point;  // UTC

// A plain value: the queue, an upload task and a reply each own their copy.
struct UploadItem {
    std::string id;  // the agent_sessions row id, or a new UUID for a historical session
    std::string provider;
    std::string project_name;
    std::filesystem::path file_path;
    std::string file_name;
    DateTime queued_at{};
    std::uint32_t retry_count = 0;  // failed attempts so far
    std::optional<DateTime> next_retry_at;
    std::optional<std::string> last_error;
    std::optional<std::string> file_hash;  // SHA-256, 64 lower-case hex characters
    std::uint64_t file_size = 0;
    std::optional<std::string> session_id;
    std::optional<std::string> content;  // the whole transcript, when it was handed over in memory
    std::optional<std::string> cwd;
};

struct UploadStatus {
    std::uint64_t pending = 0;
    std::uint64_t processing = 0;
    std::uint64_t failed = 0;
    std::vector<UploadItem> recent_uploads;  // always empty
};

struct QueueItems {
    std::vector<UploadItem> pending;
    std::vector<UploadItem> failed;
};

// Replies: keys in declaration order, every key present, absent values null, times as RFC 3339
// UTC ending in "Z" with the fewest fractional digits (none, 3, 6 or 9) that hold the time.
// A path that is not UTF-8 is written with its invalid bytes replaced.
void to_json(nlohmann::ordered_json& json, const UploadItem& item);
void to_json(nlohmann::ordered_json& json, const UploadStatus& status);
void to_json(nlohmann::ordered_json& json, const QueueItems& items);

}  // namespace tessaroke::upload_queue::types
