/*
 * Reads a command's arguments by key and checks their JSON type. The typed readers go through
 * required() or optional(), which find the value, and then either convert it or return an error
 * built by arg_error. Both lookups refuse a bytes payload, since it has no keys. They return
 * pointers into the invocation's arguments, so the invocation must outlive them; the readers hand
 * out copies.
 */
#include "commands/call.h"

#include <limits>

#include "common/json.h"
#include "common/names.h"

namespace tessaroke::commands {

using json = shell::Json;

namespace {

std::string describe(const json& value) { return common::describe_value(value, common::Wording::WithArticle); }

// Used when the JSON type is wrong; a number of the right type but out of range gets an "invalid
// value" text instead.
std::string mismatch(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

}  // namespace

// A missing `cwd` of scan_context_files, for example, reads: invalid args `cwd` for command
// `scan_context_files`: command scan_context_files missing required key cwd.
std::string Call::arg_error(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name(), reason);
}

Result<const json*> Call::required(std::string_view key) const {
    if (invocation_.bytes_payload) {
        return fail(arg_error(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name(), key)));
    }
    const json& args = invocation_.args;
    if (args.is_object()) {
        // A null value is present but of the wrong type: the reader of the kind says so.
        if (auto it = args.find(key); it != args.end()) {
            return &*it;
        }
    }
    // Arguments that are not an object end here too, as if the key were missing.
    return fail(arg_error(key, fmt::format("command {} missing required key {}", name(), key)));
}

Result<const json*> Call::optional(std::string_view key) const {
    if (invocation_.bytes_payload) {
        return fail(arg_error(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name(), key)));
    }
    const json& args = invocation_.args;
    if (args.is_object()) {
        if (auto it = args.find(key); it != args.end() && !it->is_null()) {
            return &*it;
        }
    }
    // Null pointer is a success here: the optional readers turn it into an empty optional, while a
    // value of the wrong type is still an error.
    return nullptr;
}

Result<std::string> Call::text(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_string()) {
        return fail(arg_error(key, mismatch(*value, "a string")));
    }
    return value->get<std::string>();
}

Result<std::string> Call::path(std::string_view key) const {
    std::string value = TRY(text(key));
    // text() has already wrapped its own errors; only the reason from the path check still needs
    // the key and command name.
    if (auto checked = common::check_path_text(value); !checked) {
        return fail(arg_error(key, checked.error()));
    }
    return value;
}

Result<bool> Call::boolean(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_boolean()) {
        return fail(arg_error(key, mismatch(*value, "a boolean")));
    }
    return value->get<bool>();
}

Result<std::vector<std::string>> Call::text_list(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_array()) {
        return fail(arg_error(key, mismatch(*value, "a sequence")));
    }
    std::vector<std::string> items;
    items.reserve(value->size());
    for (const json& item : *value) {
        // One bad item refuses the whole list, and the error describes that item under the list's
        // key.
        if (!item.is_string()) {
            return fail(arg_error(key, mismatch(item, "a string")));
        }
        items.push_back(item.get<std::string>());
    }
    return items;
}

Result<std::vector<nlohmann::json>> Call::json_list(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_array()) {
        return fail(arg_error(key, mismatch(*value, "a sequence")));
    }
    std::vector<nlohmann::json> items;
    items.reserve(value->size());
    // Items may be of any JSON type, null included; only the outer array is checked.
    for (const json& item : *value) {
        items.emplace_back(item);
    }
    return items;
}

Result<std::optional<std::uint64_t>> Call::optional_count(std::string_view key) const {
    const json* value = TRY(optional(key));
    if (value == nullptr) {
        return std::optional<std::uint64_t>{};
    }
    // The JSON parser stores non-negative integers as unsigned, so 5 returns here. A parsed -1 is
    // signed and is refused below as an invalid value, and 5.0 is a float, so it is refused as an
    // invalid type.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    if (value->is_number_integer()) {
        // A count built in C++ from an int is stored signed; only its sign matters.
        if (value->get<std::int64_t>() >= 0) {
            return static_cast<std::uint64_t>(value->get<std::int64_t>());
        }
        return fail(arg_error(key, fmt::format("invalid value: {}, expected a non-negative integer", describe(*value))));
    }
    return fail(arg_error(key, mismatch(*value, "a non-negative integer")));
}

Result<std::optional<std::int64_t>> Call::optional_i64(std::string_view key) const {
    const json* value = TRY(optional(key));
    if (value == nullptr) {
        return std::optional<std::int64_t>{};
    }
    // This test must come before is_number_integer, which is also true for unsigned values.
    // Otherwise 9223372036854775808, one above the signed maximum, would skip the range check and
    // be converted to a negative number.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(arg_error(key, fmt::format("invalid value: {}, expected a 64-bit signed integer", describe(*value))));
        }
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    return fail(arg_error(key, mismatch(*value, "a 64-bit signed integer")));
}

Result<std::optional<nlohmann::json>> Call::optional_json(std::string_view key) const {
    const json* value = TRY(optional(key));
    if (value == nullptr) {
        return std::optional<nlohmann::json>{};
    }
    return std::optional<nlohmann::json>(nlohmann::json(*value));
}

}  // namespace tessaroke::commands
