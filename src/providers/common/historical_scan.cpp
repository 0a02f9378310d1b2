#include "providers/common/historical_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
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
using session_info::SessionInfo;

std::atomic<std::size_t> configured_workers{0};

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

std::size_t worker_count() {
    if (const std::size_t set = configured_workers.load(); set > 0) {
        return set;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void set_worker_count(std::size_t workers) { configured_workers.store(workers); }

std::vector<SessionInfo> run(const ScanTexts& texts, const std::vector<Candidate>& candidates,
                             const std::function<Result<SessionInfo>(const Candidate&)>& process) {
    // The units of work are fixed before any starts: one per candidate, except that the
    // sources of one session form one unit, run in candidate order, since they write one file.
    std::vector<std::vector<std::size_t>> units;
    std::unordered_map<std::string_view, std::size_t> unit_of_session;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& id = candidates[i].session_id;
        if (!id.empty()) {
            if (const auto [at, added] = unit_of_session.try_emplace(id, units.size()); !added) {
                units[at->second].push_back(i);
                continue;
            }
        }
        units.push_back({i});
    }

    // Results go to their candidate's slot, so the order below never depends on which
    // worker finished first.
    std::vector<std::optional<Result<SessionInfo>>> results(candidates.size());
    std::atomic<std::size_t> next_unit{0};
    const auto work = [&] {
        for (std::size_t u = next_unit++; u < units.size(); u = next_unit++) {
            for (const std::size_t i : units[u]) {
                try {
                    results[i] = process(candidates[i]);
                } catch (const std::exception& error) {
                    // One session that cannot be processed never ends the scan or the process.
                    results[i] = fail(error.what());
                }
            }
        }
    };
    {
        const std::size_t workers = std::min(worker_count(), units.size());
        std::vector<std::jthread> pool;
        for (std::size_t w = 1; w < workers; ++w) {
            pool.emplace_back(work);
        }
        work();
    }  // the pool joins here

    std::vector<SessionInfo> sessions;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto& session = *results[i];
        if (!session) {
            canonical_sink::log_line(texts.provider_id, "WARN",
                                     fmt::format("Failed to parse {} {}: {}", texts.failed_subject,
                                                 candidates[i].source.string(), session.error()));
            continue;
        }
        sessions.push_back(std::move(*session));
    }
    canonical_sink::log_line(texts.provider_id, "INFO",
                             fmt::format("📊 Found {} {} sessions", sessions.size(), texts.display_name));
    return sessions;
}

}  // namespace tessaroke::providers::common::historical_scan
