#pragma once
// Field readers for the typed records read from JSON (files and command arguments). Errors name
// the field so the reason shown for a bad argument or file points at it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::config::json_fields {

Result<void> require_object(const nlohmann::json& value);
// Missing or null: none.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, std::string_view key);
Result<std::string> required_text(const nlohmann::json& object, std::string_view key);
Result<bool> required_bool(const nlohmann::json& object, std::string_view key);
Result<std::vector<std::string>> required_text_list(const nlohmann::json& object, std::string_view key);
// Missing or null: none; any other value is taken as it is.
std::optional<nlohmann::json> optional_value(const nlohmann::json& object, std::string_view key);

// " at line L column C" where `text` holds what a reading error names (a repeated name, a field
// of the wrong type), so a file's error points into it as the parser's own errors do; nothing
// when the error has a place already or names none.
std::string position_suffix(std::string_view text, std::string_view error);

}  // namespace tessaroke::config::json_fields
