#pragma once
// Lenient reads of the records other tools write: a member that is missing or of another type
// is absent, never an exception, so one odd field costs that field and not the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaroke::providers::common::json_lookup {

// The member `key` of `object`; nothing when `object` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The member as text; nothing when absent or not a string.
const std::string* text(const nlohmann::json& object, std::string_view key);
// The member as a boolean; nothing when absent or not a boolean.
std::optional<bool> flag(const nlohmann::json& object, std::string_view key);
// The member as a signed 64-bit integer; nothing when absent, not an integer or out of range.
std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key);
// Whether the member is the text `expected`.
bool text_is(const nlohmann::json& object, std::string_view key, std::string_view expected);

}  // namespace tessaroke::providers::common::json_lookup
