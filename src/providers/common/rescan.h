#pragma once
// What a watcher looks at again when notifications below a folder were lost: the files there
// changed since it started.

#include <filesystem>
#include <functional>

namespace tessaroke::providers::common::rescan {

// Every regular file below `root` (not following links, passing over folders it may not read)
// whose modification time is `since` or later, in walk order.
void visit_files_modified_since(const std::filesystem::path& root, std::filesystem::file_time_type since,
                                const std::function<void(const std::filesystem::path&)>& visit);

// The time a watcher starts from: file times come from a coarse clock that lags this one, so a
// file written just after the start may carry an earlier time; the start is taken a little early.
std::filesystem::file_time_type watch_start();

}  // namespace tessaroke::providers::common::rescan
