#pragma once
// Transcripts are named by the SHA-256 of their bytes, 64 lower-case hexadecimal characters; a
// file and the same bytes held as text give the same name.

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::upload_queue::hashing {

// Reads the whole file; the path is used as given.
Result<std::string> calculate_file_hash_sha256(const std::filesystem::path& path);
std::string calculate_content_hash_sha256(std::string_view content);

}  // namespace tessaroke::upload_queue::hashing
