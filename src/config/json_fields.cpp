/*
 * Looks up named fields in a parsed object and returns typed values, or errors that name the
 * field. The backquoted wording of those errors is more than display text: position_suffix
 * searches it for the field name to find the place in the source, so a change of wording must be
 * made on both sides. Callers run require_object first, so that a wrong top-level value is
 * reported as such and not as a missing field.
 */
#include "config/json_fields.h"

#include <fmt/format.h>

#include "common/json.h"

namespace tessaroke::config::json_fields {
namespace {

using json = nlohmann::json;

std::string describe(const json& value) { return common::describe_value(value, common::Wording::WithArticle); }

std::string mismatch(std::string_view key, const json& value, std::string_view expected) {
    return fmt::format("invalid type for field `{}`: {}, expected {}", key, describe(value), expected);
}

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

// The pointer leads into `object` and lasts only as long as it does. nullptr means the key is
// absent; a key holding null gives a pointer to that null.
const json* find(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string position_suffix(std::string_view text, std::string_view error) {
    if (error.find(" at line ") != std::string_view::npos) {
        return {};
    }
    std::optional<common::TextPosition> position;
    // Tested first, because this text also contains "field `" and would otherwise be taken by the
    // branch below.
    if (error.starts_with("duplicate field `")) {
        position = common::repeated_name_position(text);
    } else if (const auto at = error.find("field `"); at != std::string_view::npos) {
        // 7 is the length of "field `". In "invalid type for field `name`: ..." the match is at
        // 17, so start is 24, end is 28 and the name cut out is "name".
        const auto start = at + 7;
        const auto end = error.find('`', start);
        if (end != std::string_view::npos) {
            position = common::member_value_position(text, error.substr(start, end - start));
        }
    }
    return position ? fmt::format(" at line {} column {}", position->line, position->column) : std::string();
}

Result<void> require_object(const json& value) {
    if (!value.is_object()) {
        return fail(fmt::format("invalid type: {}, expected an object", describe(value)));
    }
    return {};
}

Result<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
    const json* value = find(object, key);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>{};
    }
    if (!value->is_string()) {
        return fail(mismatch(key, *value, "a string"));
    }
    return std::optional<std::string>{value->get<std::string>()};
}

// Unlike in optional_text, null does not count as absent here: it is reported as a wrong type, not
// as a missing field.
Result<std::string> required_text(const json& object, std::string_view key) {
    const json* value = find(object, key);
    if (value == nullptr) {
        return fail(missing(key));
    }
    if (!value->is_string()) {
        return fail(mismatch(key, *value, "a string"));
    }
    return value->get<std::string>();
}

Result<bool> required_bool(const json& object, std::string_view key) {
    const json* value = find(object, key);
    if (value == nullptr) {
        return fail(missing(key));
    }
    if (!value->is_boolean()) {
        return fail(mismatch(key, *value, "a boolean"));
    }
    return value->get<bool>();
}

Result<std::vector<std::string>> required_text_list(const json& object, std::string_view key) {
    const json* value = find(object, key);
    if (value == nullptr) {
        return fail(missing(key));
    }
    if (!value->is_array()) {
        return fail(mismatch(key, *value, "a sequence"));
    }
    std::vector<std::string> items;
    items.reserve(value->size());
    for (const json& item : *value) {
        if (!item.is_string()) {
            // One bad item fails the whole list, and the error names the list's key, not the
            // item's index.
            return fail(mismatch(key, item, "a string"));
        }
        items.push_back(item.get<std::string>());
    }
    return items;
}

std::optional<json> optional_value(const json& object, std::string_view key) {
    const json* value = find(object, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    // Returns a copy, so the result may outlive the object.
    return *value;
}

}  // namespace tessaroke::config::json_fields
