/*
 * Builds the JSON replies about the queue. The ordered JSON type keeps insertion order, so the
 * order of the assignments is the order of the keys in the reply. Free text goes through a UTF-8
 * repair first, because the JSON library by default throws when it serialises invalid UTF-8.
 */
#include "upload_queue/types.h"

#include <string_view>

#include "common/time.h"
#include "common/utf8.h"

namespace tessaroke::upload_queue::types {
namespace {

constexpr std::string_view kNumericUtc = "+00:00";

// The shared form ends in "+00:00"; the queue's replies name UTC by its letter.
std::string zulu_time(DateTime time) {
    // A time ending in 03:04:05+00:00 comes out as 03:04:05Z; a text without that ending is
    // returned unchanged.
    std::string text = common::format_rfc3339_auto(time);
    if (text.ends_with(kNumericUtc)) {
        text.resize(text.size() - kNumericUtc.size());
        text += 'Z';
    }
    return text;
}

// For values that need no UTF-8 repair, such as the hexadecimal hash; other optional text belongs
// in optional_text.
template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(common::lossy_utf8(*value)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const UploadItem& item) {
    json = nlohmann::ordered_json::object();
    json["id"] = item.id;
    json["provider"] = item.provider;
    json["project_name"] = common::lossy_utf8(item.project_name);
    json["file_path"] = common::lossy_utf8(item.file_path.native());
    json["file_name"] = common::lossy_utf8(item.file_name);
    json["queued_at"] = zulu_time(item.queued_at);
    json["retry_count"] = item.retry_count;
    // An absent time becomes an explicit null, so the key is still there.
    json["next_retry_at"] = item.next_retry_at ? nlohmann::ordered_json(zulu_time(*item.next_retry_at)) : nullptr;
    json["last_error"] = optional_text(item.last_error);
    json["file_hash"] = optional_value(item.file_hash);
    json["file_size"] = item.file_size;
    json["session_id"] = optional_text(item.session_id);
    json["content"] = optional_text(item.content);
    json["cwd"] = optional_text(item.cwd);
}

void to_json(nlohmann::ordered_json& json, const UploadStatus& status) {
    json = nlohmann::ordered_json::object();
    json["pending"] = status.pending;
    json["processing"] = status.processing;
    json["failed"] = status.failed;
    // Always an empty list: nothing in the system keeps recent uploads.
    json["recent_uploads"] = nlohmann::ordered_json::array();
}

void to_json(nlohmann::ordered_json& json, const QueueItems& items) {
    json = nlohmann::ordered_json::object();
    // The library converts each element through the UploadItem overload above; an empty vector
    // gives an empty list, not null.
    json["pending"] = items.pending;
    json["failed"] = items.failed;
}

}  // namespace tessaroke::upload_queue::types
