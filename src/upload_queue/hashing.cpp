/*
 * Hashes file contents and in-memory text through the same digest function; the file is loaded
 * whole first, so memory use grows with its size.
 */
#include "upload_queue/hashing.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/digest.h"

namespace tessaroke::upload_queue::hashing {

Result<std::string> calculate_file_hash_sha256(const std::filesystem::path& path) {
    // Binary mode keeps line endings as stored, so the digest covers the exact bytes.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail(fmt::format("Failed to open file for hashing: {}", std::strerror(errno)));
    }
    // The extra parentheses stop this from parsing as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return fail(fmt::format("Failed to read file for hashing: {}", std::strerror(errno)));
    }
    return common::sha256_hex(bytes);
}

std::string calculate_content_hash_sha256(std::string_view content) { return common::sha256_hex(content); }

}  // namespace tessaroke::upload_queue::hashing
