#pragma once
// Whole-file reads and writes for setting up and checking a test's files.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaroke::testing {

// Writes `content` to `path`, replacing it and creating its folders.
void write_file(const std::filesystem::path& path, const std::string& content);
// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// `text` with every `from` replaced by `to` (fixture placeholders).
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// The permission bits of `path`.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace tessaroke::testing
