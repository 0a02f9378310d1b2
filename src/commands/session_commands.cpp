#include "commands/session_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/names.h"
#include "common/utf8.h"
#include "config/config.h"
#include "database/projects.h"
#include "database/ratings.h"
#include "logging/logging.h"
#include "paths/paths.h"

namespace tessaroke::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tessaroke::commands";

// Generic object: its keys come out in ascending order.
nlohmann::json project_object(const database::ProjectWithCount& project) {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = project.id;
    out["name"] = project.name;
    out["githubRepo"] = project.github_repo ? nlohmann::json(*project.github_repo) : nlohmann::json();
    out["cwd"] = project.cwd;
    out["type"] = project.type;
    out["createdAt"] = project.created_at;
    out["updatedAt"] = project.updated_at;
    out["sessionCount"] = project.session_count;
    return out;
}

// Where each provider keeps its own session files, below the home folder.
fs::path provider_session_folder(std::string_view provider) {
    if (provider == "claude-code") {
        return ".claude/projects";
    }
    if (provider == "codex") {
        return ".codex/sessions";
    }
    if (provider == "github-copilot") {
        return ".copilot/session-state";
    }
    if (provider == "cursor") {
        return ".cursor/chats";
    }
    if (provider == "gemini-code") {
        return ".gemini/tmp";
    }
    return ".local/share/opencode/storage";
}

bool is_inside(const fs::path& folder, const fs::path& path) {
    const auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_at != path.end();
}

// The folders a transcript may be read from, links resolved; the ones that do not exist are left out.
std::vector<fs::path> readable_folders(std::string_view provider) {
    std::vector<fs::path> folders;
    std::vector<fs::path> candidates;
    if (auto data = config::get_config_dir()) {
        candidates.push_back(*data / "sessions");
    }
    if (auto home = paths::home_dir()) {
        candidates.push_back(*home / provider_session_folder(provider));
    }
    for (const auto& candidate : candidates) {
        std::error_code error;
        auto resolved = fs::canonical(candidate, error);
        if (!error) {
            folders.push_back(std::move(resolved));
        }
    }
    return folders;
}

// The whole lines of the file's first `limit` bytes; all of it when it is no longer. A line
// longer than the limit leaves nothing: a start is only ever whole lines.
Result<std::string> read_leading_lines(const fs::path& path, std::uint64_t limit) {
    const auto file = TRY(common::CompleteLinesFile::open(path));
    std::string head = TRY(file.read(0, limit));
    if (file.size() > limit) {
        const auto end = head.rfind('\n');
        head.resize(end == std::string::npos ? 0 : end + 1);
    }
    if (!common::is_valid_utf8(head)) {
        return fail("stream did not contain valid UTF-8");
    }
    return head;
}

// Links and ".." are resolved before the check, so neither leads out of the allowed folders.
Result<fs::path> session_file_path(std::string_view provider, const std::string& file_path) {
    const fs::path path(file_path);
    if (!path.is_absolute()) {
        return fail("path is not inside the session folders");
    }
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    if (error) {
        return fail(error.message());
    }
    const auto folders = readable_folders(provider);
    const auto holds = [&](const fs::path& folder) { return is_inside(folder, resolved); };
    if (std::none_of(folders.begin(), folders.end(), holds)) {
        return fail("path is not inside the session folders");
    }
    return resolved;
}

// The size of the file's complete lines, once they are known to read as UTF-8 (a live
// canonical file may be growing): checked a piece at a time, never held whole.
Result<std::uint64_t> checked_length(const fs::path& path) {
    std::uint64_t length = 0;
    TRY(common::read_complete_lines_in_pieces(path, [&](std::string_view piece) -> Result<void> {
        length += piece.size();
        return {};
    }));
    return length;
}

}  // namespace

CommandResult get_all_projects(const Call& /*call*/) {
    auto projects = database::get_all_projects();
    if (!projects) {
        return fail(fmt::format("Failed to get projects: {}", projects.error()));
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& project : *projects) {
        out.push_back(project_object(project));
    }
    return out;
}

CommandResult get_project_by_id(const Call& call) {
    const std::string project_id = TRY(call.text("projectId"));
    auto project = database::get_project_by_id(project_id);
    if (!project) {
        return fail(fmt::format("Failed to get project: {}", project.error()));
    }
    if (!*project) {
        return nullptr;
    }
    return project_object(**project);
}

CommandResult get_session_content(const Call& call) {
    const std::string provider = TRY(call.text("provider"));
    const std::string file_path = TRY(call.path("filePath"));
    TRY(call.text("sessionId"));  // required, not used
    // The viewer asks for the first lines alone to show them while the whole is on its way.
    const auto head_bytes = TRY(call.optional_count("headBytes"));
    TRY(common::check_provider_id(provider));
    const auto failed = [&](const std::string& error) {
        return fail(fmt::format("Failed to read session file for {}: {}", provider, error));
    };
    const auto path = session_file_path(provider, file_path);
    if (!path) {
        return failed(path.error());
    }
    if (head_bytes) {
        auto head = read_leading_lines(*path, *head_bytes);
        if (!head) {
            return failed(head.error());
        }
        logging::app_debug(kTarget, "Loaded session content",
                           {{"provider", provider}, {"path", file_path}, {"content_length", head->size()}});
        return nlohmann::ordered_json(std::move(*head));
    }
    const auto length = checked_length(*path);
    if (!length) {
        return failed(length.error());
    }
    logging::app_debug(kTarget, "Loaded session content",
                       {{"provider", provider}, {"path", file_path}, {"content_length", *length}});
    // Sent as it is read: a session of a hundred megabytes is never held whole, and its first
    // lines are on their way at once.
    return shell::file_text_json(*path);
}

CommandResult quick_rate_session(const Call& call) {
    const std::string session_id = TRY(call.text("sessionId"));
    const std::string rating = TRY(call.text("rating"));
    if (auto saved = database::quick_rate_session(session_id, rating); !saved) {
        return fail(fmt::format("Failed to save rating: {}", saved.error()));
    }
    return nullptr;
}

CommandResult get_session_rating(const Call& call) {
    const std::string session_id = TRY(call.text("sessionId"));
    auto rating = database::get_session_rating(session_id);
    if (!rating) {
        return fail(fmt::format("Failed to get rating: {}", rating.error()));
    }
    return *rating ? nlohmann::ordered_json(**rating) : nlohmann::ordered_json();
}

}  // namespace tessaroke::commands
