#include "providers/common/canonical_path.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/files.h"
#include "common/json.h"
#include "common/names.h"
#include "common/text.h"
#include "paths/paths.h"
#include "database/sessions.h"
#include "project_metadata/project_metadata.h"

namespace tessaroke::providers::common::canonical_path {
namespace {

constexpr std::size_t kCwdSearchLines = 50;

bool is_replaced(char c) {
    switch (c) {
    case '/':
    case '\\':
    case ' ':
    case '*':
    case ':':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        return false;
    }
}

// Made when the process starts: a temporary file older than that is no write of this run.
const std::filesystem::file_time_type kRunStarted = std::filesystem::file_time_type::clock::now();

// The writer's own naming only: "." + "<id>.jsonl" + ".tmp-" + six characters.
bool is_own_temporary(std::string_view name) {
    constexpr std::string_view kMark = ".jsonl.tmp-";
    const std::size_t mark = name.rfind(kMark);
    return name.size() > 1 && name.front() == '.' && mark != std::string_view::npos && mark > 1 &&
           name.size() - (mark + kMark.size()) == 6;
}

void remove_stale_temporaries(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> cleaned;
    {
        const std::lock_guard lock(mutex);
        if (!cleaned.insert(folder).second) {
            return;
        }
    }
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        if (!is_own_temporary(it->path().filename().string()) || !it->is_regular_file(entry_error)) {
            continue;
        }
        const auto modified = it->last_write_time(entry_error);
        if (!entry_error && modified < kRunStarted) {
            std::filesystem::remove(it->path(), entry_error);  // a failure leaves it for the next run
        }
    }
}

// Where the session's row files it, when that is under a working folder of its own: a row of
// this provider with a working folder and a canonical file outside the stand-in folder.
std::optional<std::filesystem::path> known_place(std::string_view provider, std::string_view session_id) {
    const auto place = database::get_session_place(session_id);  // no database: nothing known
    if (!place || !*place || (*place)->provider != provider || (*place)->file_path.empty()) {
        return std::nullopt;
    }
    std::filesystem::path file((*place)->file_path);
    if (is_without_known_folder((*place)->cwd, file)) {
        return std::nullopt;
    }
    return file;
}

}  // namespace

std::string project_folder_name(std::string_view project_name) {
    std::string name(project_name);
    for (char& c : name) {
        if (is_replaced(c)) {
            c = '-';
        }
    }
    const std::size_t first = name.find_first_not_of('-');
    if (first == std::string::npos) {
        return {};
    }
    name = name.substr(first, name.find_last_not_of('-') - first + 1);
    if (name == "." || name == "..") {
        return {};  // never a way out of the provider folder
    }
    return name;
}

std::optional<std::filesystem::path> provider_folder(std::string_view provider) {
    const auto home = paths::home_dir();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".tessaroke" / "sessions" / std::string(provider);
}

std::string fallback_project_or_unknown(std::string_view fallback_project) {
    return std::string(project_folder_name(fallback_project).empty() ? kUnknownFolderProject : fallback_project);
}

bool is_without_known_folder(const std::optional<std::string>& cwd, const std::filesystem::path& canonical_file) {
    return !cwd || cwd->empty() || canonical_file.parent_path().filename() == kUnknownFolderProject;
}

Result<std::filesystem::path> get_canonical_path(std::string_view provider, const std::optional<std::string>& cwd,
                                                 std::string_view session_id, std::string_view fallback_project) {
    // Checked before anything touches the disk: the transcript must sit directly in its folder.
    if (!tessaroke::common::is_plain_file_name(session_id)) {
        return fail(fmt::format("Invalid session id '{}': it must be a plain file name", session_id));
    }
    const auto provider_root = provider_folder(provider);
    if (!provider_root) {
        return fail("Failed to get home directory");
    }
    // A session that names no usable folder is still kept, under a name of its own kind.
    const auto metadata = cwd ? project_metadata::extract_project_metadata_or_name(*cwd)
                              : Result<project_metadata::ProjectMetadata>(fail("no working folder"));
    // ...unless its folder was known: a reading that misses it (a header being rewritten, a
    // line that stopped parsing) says nothing new, and the session stays where it is.
    if (!metadata) {
        if (const auto kept = known_place(provider, session_id)) {
            return fail(fmt::format("{} {}: it stays at {} until its folder is read again", kNoFolderThisTime,
                                    session_id, kept->string()));
        }
    }
    const std::string folder_name =
        project_folder_name(metadata ? metadata->name : fallback_project_or_unknown(fallback_project));
    const std::filesystem::path project_folder = folder_name.empty() ? *provider_root : *provider_root / folder_name;
    // Looked at first: a scan writes thousands of sessions into a few folders that exist. A
    // project folder that is a link would send the transcript wherever it points: refused.
    std::error_code error;
    const auto kind = std::filesystem::symlink_status(project_folder, error).type();
    if (kind == std::filesystem::file_type::symlink) {
        return fail(fmt::format("Refusing to write into {}: it is a link, not a folder of the cache",
                                project_folder.string()));
    }
    if (kind != std::filesystem::file_type::directory) {
        TRY(tessaroke::common::create_dirs(project_folder));
    }
    remove_stale_temporaries(project_folder);
    return project_folder / (std::string(session_id) + ".jsonl");
}

std::optional<std::filesystem::path> fallback_folder(std::string_view provider, std::string_view fallback_project) {
    auto provider_root = provider_folder(provider);
    if (!provider_root) {
        return std::nullopt;
    }
    return *provider_root / project_folder_name(fallback_project_or_unknown(fallback_project));
}

void remove_fallback_copy(std::string_view provider, std::string_view session_id, const std::filesystem::path& kept,
                          std::string_view fallback_project) {
    const auto folder = fallback_folder(provider, fallback_project);
    if (!folder || !tessaroke::common::is_plain_file_name(session_id)) {
        return;
    }
    const std::filesystem::path copy = *folder / (std::string(session_id) + ".jsonl");
    std::error_code error;
    if (copy == kept || !std::filesystem::is_regular_file(std::filesystem::symlink_status(copy, error)) ||
        std::filesystem::equivalent(copy, kept, error)) {
        return;
    }
    std::filesystem::remove(copy, error);  // a failure leaves it; the next record tries again
}

std::optional<std::string> extract_cwd_from_canonical_content(std::string_view content) {
    std::size_t looked_at = 0;
    std::optional<std::string> found;
    tessaroke::common::visit_lines(content, [&](std::string_view line) {
        if (tessaroke::common::is_blank(line)) {
            return true;
        }
        if (looked_at++ == kCwdSearchLines) {
            return false;
        }
        auto members = tessaroke::common::text_members(line, {"type", "cwd"});
        if (!members || (*members)[0] == "file-history-snapshot") {
            return true;
        }
        if ((*members)[1]) {
            found = std::move((*members)[1]);
            return false;
        }
        return true;
    });
    return found;
}

}  // namespace tessaroke::providers::common::canonical_path
