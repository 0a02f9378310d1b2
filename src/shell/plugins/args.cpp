/*
 * Reads typed arguments from a command's JSON, with one shared lookup that treats a missing key, a
 * null and a non-object alike; each reader decides whether that means an error, an empty optional
 * or the fallback.
 */
#include "shell/plugins/args.h"

#include <fmt/format.h>

namespace tessaroke::shell::plugins {
namespace {

// The result points into `object`, so it must not outlive it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::string arg_error(const Invocation& call, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, call.command, expected);
}

Result<std::string> text_arg(const Invocation& call, const char* key) {
    const Json* value = member(call.args, key);
    if (value == nullptr || !value->is_string()) {
        return fail(arg_error(call, key, "a string"));
    }
    return value->get<std::string>();
}

// `call` only names the command in the error; the value comes from `object`. Null gives an empty
// optional, "" a present empty string, 5 an error.
Result<std::optional<std::string>> optional_text_arg(const Json& object, const Invocation& call, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return fail(arg_error(call, key, "a string"));
    }
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> bool_arg(const Json& object, const Invocation& call, const char* key, bool fallback) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        return fallback;
    }
    // No coercion: 0 or "false" is an error, not the fallback.
    if (!value->is_boolean()) {
        return fail(arg_error(call, key, "a boolean"));
    }
    return value->get<bool>();
}

}  // namespace tessaroke::shell::plugins
