/*
 * Walks a folder tree for recently modified files and supplies an early start time to compare them
 * with. File system errors are not reported to the caller.
 */
#include "providers/common/rescan.h"

#include <chrono>
#include <system_error>

namespace tessaroke::providers::common::rescan {

void visit_files_modified_since(const std::filesystem::path& root, std::filesystem::file_time_type since,
                                const std::function<void(const std::filesystem::path&)>& visit) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                     error);
    // A failure of the walk itself, such as a missing root, ends it quietly; `entry_error` is
    // separate so that one file vanishing midway costs only that file.
    for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error) || entry_error) {
            continue;
        }
        const auto modified = it->last_write_time(entry_error);
        if (!entry_error && modified >= since) {
            visit(it->path());
        }
    }
}

std::filesystem::file_time_type watch_start() {
    return std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
}

}  // namespace tessaroke::providers::common::rescan
