/*
 * Reads single members of a JSON value without throwing on a wrong type. Each typed read goes
 * through member and then checks the stored type before converting, so a missing key and a
 * mismatched type give the same empty answer. The pointers returned by member and text point into
 * the object given and last only as long as that value does.
 */
#include "providers/common/json_lookup.h"

#include <limits>

namespace tessaroke::providers::common::json_lookup {

using json = nlohmann::json;

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* text(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> flag(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

std::optional<std::int64_t> integer(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    // Tested first because is_number_integer is also true for unsigned values. Converted directly,
    // 9223372036854775808 would turn negative; here it gives nothing.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    // Floating-point numbers end here too, so 2.0 is not read as 2.
    return std::nullopt;
}

bool text_is(const json& object, std::string_view key, std::string_view expected) {
    const std::string* found = text(object, key);
    return found && *found == expected;
}

}  // namespace tessaroke::providers::common::json_lookup
