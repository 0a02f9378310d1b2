/*
 * Finds the Copilot home and lists its projects, and looks after the canonical copies of a session
 * for the scanner. scan_projects goes by the trusted folders and turns to the session folder only
 * when they yield no project. copy_folders lists the cache folders in which remove_other_copies
 * then looks for stale files. git_facts_of reads just the first record of an event log.
 */
#include "providers/copilot/utils.h"

#include <chrono>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/time.h"
#include "paths/paths.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/historical_scan.h"
#include "providers/copilot/parser.h"

namespace tessaroke::providers::copilot::utils {
namespace {

using Path = std::filesystem::path;
using Clock = std::chrono::system_clock;
namespace historical_scan = providers::common::historical_scan;

// An error, such as a folder that may not be entered, counts as not there.
bool path_exists(const Path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

std::string format_time(Clock::time_point time) { return tessaroke::common::format_rfc3339_auto(time); }

}  // namespace

std::optional<Path> find_copilot_home(std::string_view home_directory) {
    return historical_scan::find_home(home_directory, ".copilot");
}

Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory) {
    const auto copilot_home = find_copilot_home(home_directory);
    if (!copilot_home) {
        return fail(fmt::format("GitHub Copilot home directory not found. Tried: {}", home_directory));
    }
    // A config that fails to load is only a warning: the scan goes on with the folders returned,
    // and with none of them falls back to the session folder.
    const auto trusted = parser::load_trusted_folders(*copilot_home, [](const std::string& error) {
        std::cerr << "Warning: Failed to load copilot config: " << error << '\n';
    });
    std::vector<config::ProjectInfo> projects;
    for (const auto& folder : trusted) {
        const std::string expanded = paths::expand_tilde(folder);
        auto name = parser::folder_name(expanded);
        // A folder that yields no name can't be shown as a project and is passed over; if this
        // happens to all of them, the fallback below applies.
        if (!name) {
            continue;
        }
        // Where no modification time can be had, the current time stands in, so the folder is
        // still listed.
        const auto modified = historical_scan::own_modification_time(expanded);
        projects.push_back({std::move(*name), expanded, format_time(modified.value_or(Clock::now()))});
    }
    if (!projects.empty()) {
        return projects;
    }

    const Path sessions = *copilot_home / "session-state";
    // Neither trusted folders nor sessions: an empty list, not an error.
    if (!path_exists(sessions)) {
        return projects;
    }
    std::error_code error;
    std::filesystem::directory_iterator it(sessions, error);
    if (error) {
        return fail(fmt::format("Failed to read session directory: {}", error.message()));
    }
    // The pseudo-project is dated by the newest of the session folder's direct entries: with
    // entries of 10:00 and 12:00 it shows 12:00. Without any readable time it shows the current
    // one.
    std::optional<Clock::time_point> newest;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        const auto time = historical_scan::own_modification_time(it->path());
        if (time && (!newest || *time > *newest)) {
            newest = time;
        }
    }
    projects.push_back({std::string(parser::kFallbackProject), sessions.string(),
                        format_time(newest.value_or(Clock::now()))});
    return projects;
}

// The provider folder itself comes first, even if it doesn't exist yet. Without a home directory
// the list is empty, and remove_other_copies then has nothing to do.
std::vector<Path> copy_folders() {
    const auto home = paths::home_dir();
    if (!home) {
        return {};
    }
    const Path provider_folder = *home / ".tessaroke" / "sessions" / "github-copilot";
    std::vector<Path> folders{provider_folder};
    std::error_code error;
    std::filesystem::directory_iterator it(provider_folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        // is_directory follows links, so the link test is needed as well: it keeps the removal
        // from reaching through a linked folder to files elsewhere.
        if (it->is_directory(type_error) && !type_error && !it->is_symlink(type_error)) {
            folders.push_back(it->path());
        }
    }
    return folders;
}

void remove_other_copies(const Path& kept, std::string_view session_id) {
    remove_other_copies(kept, session_id, copy_folders());
}

void remove_other_copies(const Path& kept, std::string_view session_id, const std::vector<Path>& folders) {
    const std::string file_name = std::string(session_id) + ".jsonl";
    for (const auto& folder : folders) {
        const Path place = folder / file_name;
        std::error_code status_error;
        // symlink_status looks at the entry itself, so a link of this name is left alone; a
        // missing file isn't a regular one either and is skipped the same way.
        if (place == kept || !std::filesystem::is_regular_file(std::filesystem::symlink_status(place, status_error))) {
            continue;
        }
        std::error_code same_error;
        // Two different spellings can lead to one file, for instance through a linked parent
        // folder. Comparing paths alone would miss that and delete the file that was just written.
        if (std::filesystem::equivalent(place, kept, same_error)) {
            continue;
        }
        std::error_code remove_error;
        // remove gives false without an error when the file has gone in the meantime, which is as
        // good as removed; only a real error is logged, and the loop goes on to the next folder.
        if (!std::filesystem::remove(place, remove_error) && remove_error) {
            providers::common::canonical_sink::log_line(
                "github-copilot", "WARN",
                fmt::format("Failed to remove the stale copy {}: {}", tessaroke::common::quote_path(place),
                            remove_error.message()));
        }
    }
}

providers::common::git_facts::GitFacts git_facts_of(const std::filesystem::path& event_log) {
    static const providers::common::git_facts::GitPlaces places{.branch = {{"data", "context", "branch"}},
                                                                .commit = {{"data", "context", "headCommit"}}};
    const auto start = historical_scan::read_first_record(event_log);
    // An unreadable first record and one of another type both give empty facts, so callers need no
    // error path.
    if (!start || historical_scan::text_at(*start, {"type"}) != "session.start") {
        return {};
    }
    return providers::common::git_facts::read_git_facts(*start, places);
}

}  // namespace tessaroke::providers::copilot::utils
