#pragma once
// Checks of names that arrive from outside before they reach a file name, a log name or a key.

#include <array>
#include <string_view>

#include "result.h"

namespace tessaroke::common {

inline constexpr std::array<std::string_view, 6> kProviderIds{"claude-code", "codex",  "github-copilot",
                                                              "cursor",      "gemini-code", "opencode"};

// A single path component: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_file_name(std::string_view name);
bool is_provider_id(std::string_view id);
// "Unsupported provider: {id}" for anything but the six ids.
Result<void> check_provider_id(std::string_view id);
// A path handed in from outside. The system calls read a path only up to its first NUL, so
// one holding a NUL would name another file than the one checked and shown: "path contains
// a NUL byte".
Result<void> check_path_text(std::string_view path);

}  // namespace tessaroke::common
