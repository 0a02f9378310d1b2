#pragma once
// File rules shared by the two configuration files.

#include <filesystem>
#include <string>

#include "result.h"

namespace tessaroke::config::file_rules {

// Any entry, a dangling link included, counts as something at the path; so does a path that
// cannot be looked up for any reason but a missing entry.
bool entry_exists(const std::filesystem::path& path);
// The whole file as UTF-8 text; "Failed to read {path}: {reason}".
Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace tessaroke::config::file_rules
