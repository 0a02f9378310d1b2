#pragma once
// One line of the daily activity log. Nothing in it is interpreted: the caller's texts are kept.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::config {

// JSON keys timestamp, type, provider, message, details, in this order.
struct ActivityLogEntry {
    std::string timestamp;
    std::string type;
    std::string provider;
    std::string message;
    std::optional<nlohmann::json> details;  // absent is written as null

    bool operator==(const ActivityLogEntry&) const = default;
};

void to_json(nlohmann::ordered_json& json, const ActivityLogEntry& entry);
// The four texts required (the error names a missing one); details missing or null is absent.
Result<ActivityLogEntry> activity_log_entry_from_json(const nlohmann::json& json);

}  // namespace tessaroke::config
