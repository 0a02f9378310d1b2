#include "config/file_rules.h"

#include <system_error>

#include <fmt/format.h>

#include "common/files.h"

namespace tessaroke::config::file_rules {

bool entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error) {
        // Only "no such entry" means nothing is there; a path through a plain file or an
        // unsearchable folder is something the following read or write reports.
        return error != std::errc::no_such_file_or_directory;
    }
    return status.type() != std::filesystem::file_type::not_found;
}

Result<std::string> read_text(const std::filesystem::path& path) {
    auto text = common::read_utf8_text(path);
    if (!text) {
        return fail(fmt::format("Failed to read {}: {}", path.string(), text.error()));
    }
    return text;
}

}  // namespace tessaroke::config::file_rules
