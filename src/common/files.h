#pragma once
// Whole-file reads and writes. A write goes to a temporary file in the same folder, created
// with its final mode, and is renamed into place: readers see the old file or the new one,
// never half of either, and a crash leaves no partial file behind.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "result.h"

namespace tessaroke::common {

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);
Result<std::string> read_file(const std::filesystem::path& path);
// Creates the folder and its missing parents; the folders created get `mode`.
Result<void> create_dirs(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace tessaroke::common
