#pragma once
// The check a session file from outside the watchers passes before the upload queue takes it:
// an existing regular file inside a folder the system may read, and not too large to upload.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "error/error.h"

namespace tessaroke::validation {

inline constexpr std::uint64_t kMaxSessionFileSize = 104857600;  // 100 MiB, inclusive

// The resolved path and its size, or a Validation error. Nothing is logged or written.
std::expected<std::pair<std::filesystem::path, std::uint64_t>, error::TessarokeError> validate_session_file(
    std::string_view path);

}  // namespace tessaroke::validation
