#pragma once
// Reading a module command's argument object, with the shell's argument-error texts.

#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "shell/app.h"

namespace tessaroke::shell::plugins {

inline InvokeResult error(std::string text) { return std::unexpected(Json(std::move(text))); }

std::string arg_error(const Invocation& call, std::string_view key, std::string_view expected);

Result<std::string> text_arg(const Invocation& call, const char* key);
// Absent and null both read as none.
Result<std::optional<std::string>> optional_text_arg(const Json& object, const Invocation& call, const char* key);
Result<bool> bool_arg(const Json& object, const Invocation& call, const char* key, bool fallback);

}  // namespace tessaroke::shell::plugins
