/*
 * Converts a log entry to and from JSON; the key names are spelled out in both directions, so
 * renaming one means changing both functions or written entries no longer read back.
 */
#include "config/activity_log_entry.h"

#include "config/json_fields.h"

namespace tessaroke::config {

void to_json(nlohmann::ordered_json& json, const ActivityLogEntry& entry) {
    json = nlohmann::ordered_json::object();
    json["timestamp"] = entry.timestamp;
    json["type"] = entry.type;
    json["provider"] = entry.provider;
    json["message"] = entry.message;
    json["details"] = entry.details ? nlohmann::ordered_json(*entry.details) : nullptr;
}

Result<ActivityLogEntry> activity_log_entry_from_json(const nlohmann::json& json) {
    TRY(json_fields::require_object(json));
    ActivityLogEntry entry;
    // Reading stops at the first bad field, so the error names the earliest in this order.
    entry.timestamp = TRY(json_fields::required_text(json, "timestamp"));
    entry.type = TRY(json_fields::required_text(json, "type"));
    entry.provider = TRY(json_fields::required_text(json, "provider"));
    entry.message = TRY(json_fields::required_text(json, "message"));
    entry.details = json_fields::optional_value(json, "details");
    return entry;
}

}  // namespace tessaroke::config
