#include "providers/common/historical_scan.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/time.h"
#include "common/utf8.h"
#include "providers/common/canonical_sink.h"
#include "providers/providers.h"

namespace tessaroke::providers::common::historical_scan {
namespace {

using Clock = std::chrono::system_clock;

// The entry's own modification time (a link's, not its target's).
std::optional<Clock::time_point> own_modification_time(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

Result<std::vector<config::ProjectInfo>> list_project_folders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return fail(error.message());
    }
    std::vector<std::pair<Clock::time_point, config::ProjectInfo>> found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        const auto& entry = *it;
        std::error_code type_error;
        if (!entry.is_directory(type_error) || type_error) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (!tessaroke::common::is_valid_utf8(name)) {
            continue;
        }
        const auto modified = own_modification_time(entry.path());
        if (!modified) {
            continue;
        }
        found.emplace_back(*modified, config::ProjectInfo{name, tessaroke::common::lossy_utf8(entry.path().string()),
                                                          tessaroke::common::format_rfc3339_auto(*modified)});
    }
    return providers::sort_projects_by_modified(std::move(found));
}

std::vector<session_info::SessionInfo> run(
    const ScanTexts& texts, const std::vector<Candidate>& candidates,
    const std::function<Result<session_info::SessionInfo>(const Candidate&)>& process) {
    std::vector<session_info::SessionInfo> sessions;
    for (const auto& candidate : candidates) {
        auto session = process(candidate);
        if (!session) {
            canonical_sink::log_line(texts.provider_id, "WARN",
                                     fmt::format("Failed to parse session {}: {}", candidate.source.string(),
                                                 session.error()));
            continue;
        }
        sessions.push_back(std::move(*session));
    }
    canonical_sink::log_line(texts.provider_id, "INFO",
                             fmt::format("📊 Found {} {} sessions", sessions.size(), texts.display_name));
    return sessions;
}

}  // namespace tessaroke::providers::common::historical_scan
