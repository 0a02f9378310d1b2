/*
 * Reads and writes test files in binary mode, so the bytes go through unchanged.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace tessaroke::testing {

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Drops the file type but keeps the set-ID and sticky bits: 0100644 gives 0644.
    return info.st_mode & 07777;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // Resumes after the inserted text, so a `to` that contains `from` isn't replaced again: "a" to
    // "aa" turns "aba" into "aabaa".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace tessaroke::testing
