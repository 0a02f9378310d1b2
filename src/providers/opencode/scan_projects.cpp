/*
 * Locates the OpenCode data folder and turns the projects and sessions stored there into a dated
 * project list. find_data_folder tries candidate folders in order, and scan_projects opens a
 * reader on the one it returns. A project kept in git becomes one entry for its worktree, while
 * sessions outside git are grouped by the folder they ran in. Both kinds collect in one list,
 * their activity raised by session update times, before a last pass fills in missing times and
 * hands the list over for sorting.
 */
#include "providers/opencode/scan_projects.h"

#include <chrono>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/time.h"
#include "common/utf8.h"
#include "paths/paths.h"
#include "project_metadata/project_metadata.h"
#include "providers/opencode/parser.h"
#include "providers/providers.h"

namespace tessaroke::providers::opencode {
namespace {

using Path = std::filesystem::path;
using Clock = std::chrono::system_clock;

// Either form of store is enough. The error_code overloads make an unreadable path count as absent
// instead of throwing.
bool holds_store(const Path& folder) {
    std::error_code error;
    return std::filesystem::is_regular_file(folder / "opencode.db", error) ||
           std::filesystem::is_directory(folder / "storage", error);
}

// Keeps insertion order, since the first candidate holding a store wins. Paths are compared as
// written, without resolving links.
void add_candidate(std::vector<Path>& candidates, Path path) {
    for (const auto& known : candidates) {
        if (known == path) {
            return;
        }
    }
    candidates.push_back(std::move(path));
}

std::optional<Clock::time_point> from_millis(std::optional<std::int64_t> millis) {
    // Only times a date-time can show count.
    if (!millis || !tessaroke::common::format_rfc3339_auto_millis(*millis)) {
        return std::nullopt;
    }
    return Clock::time_point(std::chrono::milliseconds(*millis));
}

// Empty when stat fails, so the caller chooses the fallback.
std::optional<Clock::time_point> modified(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// An empty candidate changes nothing, and any present one replaces an empty activity.
void take_later(std::optional<Clock::time_point>& activity, std::optional<Clock::time_point> candidate) {
    if (candidate && (!activity || *candidate > *activity)) {
        activity = candidate;
    }
}

struct Listed {
    std::string name;
    std::string path;
    std::optional<Clock::time_point> activity;
};

}  // namespace

// Looked for in several places because the folder a user names is seldom the data folder
// itself: settings often hold the tool's dot folder (~/.opencode) while its data lives under
// the XDG data folder, and XDG_DATA_HOME moves that on some desktops.
std::optional<std::filesystem::path> find_data_folder(std::string_view home_directory) {
    std::vector<Path> candidates;
    const Path configured(paths::expand_tilde(home_directory));
    if (!configured.empty()) {
        add_candidate(candidates, configured);
        // For example, /home/a/.opencode also yields /home/a/.local/share/opencode, tried right
        // after the configured folder itself.
        if (configured.filename() == ".opencode" && configured.has_parent_path()) {
            add_candidate(candidates, configured.parent_path() / ".local/share/opencode");
        }
    }
    if (const auto home = paths::home_dir()) {
        add_candidate(candidates, *home / ".local/share/opencode");
    }
    if (const auto data = paths::data_home()) {
        add_candidate(candidates, *data / "opencode");
    }
    for (const auto& candidate : candidates) {
        if (holds_store(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory) {
    const auto data_folder = find_data_folder(home_directory);
    // Having no store is a normal result, an empty list; only a failed read of the projects is an
    // error.
    if (!data_folder) {
        return std::vector<config::ProjectInfo>{};
    }
    const parser::OpenCodeParser reader(*data_folder);
    auto projects = reader.get_all_projects();
    if (!projects) {
        return fail(fmt::format("Failed to get OpenCode projects: {}", projects.error()));
    }
    std::vector<Listed> listed;
    std::map<std::string, std::size_t> by_folder;  // sessions outside git, by their folder
    for (const auto& project : *projects) {
        // Sessions that can't be read count as none, so a git project is still listed under its
        // own time.
        const auto sessions = reader.get_sessions_for_project(project.id).value_or(std::vector<parser::OpenCodeSession>{});
        if (!parser::is_outside_git(project)) {
            std::error_code error;
            if (!std::filesystem::exists(project.worktree, error)) {
                continue;
            }
            const auto& t = project.time;
            // The first time present is taken: with no updated, initialized 2000 and created 1000
            // it is 2000, and a session updated at 5000 then raises it to 5000.
            Listed entry{parser::project_name_of(project, std::nullopt), tessaroke::common::lossy_utf8(project.worktree),
                         from_millis(t.updated ? t.updated : t.initialized ? t.initialized : t.created)};
            // A session's own update time stands for its end: nothing is assembled to list.
            for (const auto& session : sessions) {
                take_later(entry.activity, from_millis(session.updated));
            }
            listed.push_back(std::move(entry));
            continue;
        }
        for (const auto& session : sessions) {
            if (!session.directory) {
                continue;
            }
            std::error_code error;
            const auto name = project_metadata::folder_name(*session.directory);
            if (!name || !std::filesystem::exists(*session.directory, error)) {
                continue;
            }
            // The size is taken before the push, so it is the index the new entry will get: with
            // three listed, a new folder maps to 3, and later sessions there find 3 again, even
            // from another project. An index stays valid when the vector grows, where a reference
            // would not.
            const auto [at, added] = by_folder.try_emplace(*session.directory, listed.size());
            if (added) {
                listed.push_back({*name, tessaroke::common::lossy_utf8(*session.directory), std::nullopt});
            }
            take_later(listed[at->second].activity, from_millis(session.updated));
        }
    }
    std::vector<std::pair<Clock::time_point, config::ProjectInfo>> dated;
    for (auto& entry : listed) {
        // Falls back to the folder's modification time, then to the clock's epoch. This must come
        // before the next statement, which moves the path away.
        const Clock::time_point activity = entry.activity.value_or(modified(entry.path).value_or(Clock::time_point{}));
        dated.emplace_back(activity, config::ProjectInfo{std::move(entry.name), std::move(entry.path),
                                                         tessaroke::common::format_rfc3339_auto(activity)});
    }
    return providers::sort_projects_by_modified(std::move(dated));
}

}  // namespace tessaroke::providers::opencode
