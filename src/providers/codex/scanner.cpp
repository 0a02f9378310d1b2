#include "providers/codex/scanner.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/files.h"
#include "common/time.h"
#include "common/json.h"
#include "common/utf8.h"
#include "providers/codex/converter_utils.h"
#include "providers/codex/rollout_file.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/git_facts.h"
#include "providers/common/historical_scan.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/source_signature.h"
#include "providers/providers.h"

namespace tessaroke::providers::codex {
namespace {

using Path = std::filesystem::path;
using common::session_info::SessionInfo;
namespace historical_scan = providers::common::historical_scan;
namespace sink = providers::common::canonical_sink;

constexpr std::string_view kProvider = "codex";

bool path_exists(const Path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The first line of a rollout, read no further than its end.
Result<std::optional<std::string>> first_line_of(const Path& path) {
    auto opened = TRY(providers::common::incremental_conversion::open_source(path));
    std::optional<std::string> first;
    rollout_file::Pieces pieces;
    pieces.first_read = rollout_file::kHeadRead;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        std::string_view line = lines.substr(0, lines.find('\n'));
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        first = std::string(line);
        return false;
    };
    pieces.tail = [&](std::string_view tail) -> Result<void> {
        if (!tail.empty()) {
            first = std::string(tail);
        }
        return {};
    };
    TRY(rollout_file::read_pieces(opened.fd, rollout_file::is_compressed(path), 0, pieces));
    return first;
}

// Nothing for a rollout of a project not selected, dropped before anything is written.
Result<std::optional<SessionInfo>> process_rollout(const Path& path,
                                                   const std::optional<std::vector<std::string>>& selected) {
    auto first_line = first_line_of(path);
    if (!first_line) {
        return fail(fmt::format("Failed to read file: {}", first_line.error()));
    }
    if (!*first_line) {
        return fail("File is empty");
    }
    auto first = scanner::parse_log_entry(**first_line);
    if (!first) {
        return fail(fmt::format("Failed to parse first line: {}", first.error()));
    }
    if (!first->payload) {
        // The older layout's bare header names the session; its folder comes in the context.
        auto legacy = converter::parse_rollout_line(**first_line, "");
        const auto* meta = legacy && *legacy ? std::get_if<converter::SessionMeta>(&(*legacy)->payload) : nullptr;
        if (meta == nullptr) {
            return fail("No payload in session metadata");
        }
        first->payload = scanner::CodexPayload{meta->payload.id, converter_utils::read_header(path).cwd};
    }
    if (!first->payload->id) {
        return fail("No session ID in payload");
    }
    const std::string session_id = *first->payload->id;
    SessionInfo info;
    info.project_name = scanner::project_name_of(first->payload->cwd);
    if (!historical_scan::is_selected(info.project_name, selected)) {
        return std::nullopt;
    }
    // Read and written while the watcher keeps off this session's canonical file.
    const auto writing = sink::lock_session_writes(kProvider, session_id);
    auto converted = TRY(converter_utils::convert_rollout(path, session_id, converter_utils::LineLog::Scan));
    // A last line cut off mid-write leaves the one before it as the session's end; one that
    // reads as JSON but not as a line leaves the end to the canonical file's own lines. Either
    // way the session written is returned, so that its canonical file gets its row.
    auto last = scanner::parse_log_entry(converted.last_line);
    info.provider = kProvider;
    info.session_id = session_id;
    historical_scan::set_times(info, first->timestamp, last ? last->timestamp : std::nullopt);
    const std::string file_name = converted.file.path.filename().string();
    info.file_name = !file_name.empty() && tessaroke::common::is_valid_utf8(file_name) ? file_name : "unknown.jsonl";
    info.file_size = sink::file_size_or_zero(converted.file.path);
    info.file_path = std::move(converted.file.path);
    info.cwd = first->payload->cwd;
    if (const auto meta = tessaroke::common::parse_record_fast(**first_line)) {
        providers::common::git_facts::fill_git_facts(info, *meta, converter_utils::kGitPlaces);
    }
    return info;
}

using FolderId = std::pair<dev_t, ino_t>;

Result<void> find_in(const Path& folder, std::vector<Path>& found, std::set<FolderId>& visited) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second) {
        return {};  // gone, or already walked through another link
    }
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return fail(fmt::format("Failed to read directory {}: {}", folder.string(), error.message()));
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code type_error;
        if (it->is_directory(type_error) && !type_error) {
            TRY(find_in(it->path(), found, visited));
        } else if (rollout_file::is_rollout(it->path())) {
            found.push_back(it->path());
        }
    }
    return {};
}

}  // namespace

Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory) {
    const std::optional<Path> codex_home = historical_scan::find_home(home_directory, ".codex");
    if (!codex_home) {
        return fail(fmt::format("Codex home directory not found. Tried: {}", home_directory));
    }
    const Path config_file = *codex_home / "config.toml";
    if (!path_exists(config_file)) {
        return std::vector<config::ProjectInfo>{};
    }
    auto text = tessaroke::common::read_utf8_text(config_file);
    if (!text) {
        return fail(fmt::format("Failed to read Codex config: {}", text.error()));
    }
    auto config = parse_codex_config(*text);
    if (!config) {
        return fail(fmt::format("Failed to parse Codex config: {}", config.error()));
    }
    std::vector<std::pair<std::chrono::system_clock::time_point, config::ProjectInfo>> found;
    for (const auto& key : config->projects) {
        const std::string folder = trimmed(key);
        if (folder.empty() || !path_exists(folder)) {
            continue;
        }
        const std::string name = Path(folder).filename().string();
        if (name.empty() || !tessaroke::common::is_valid_utf8(name)) {
            continue;
        }
        std::chrono::system_clock::time_point modified;
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) {
            modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        }
        found.emplace_back(modified,
                           config::ProjectInfo{name, folder, tessaroke::common::format_rfc3339_auto(modified)});
    }
    return providers::sort_projects_by_modified(std::move(found));
}

}  // namespace tessaroke::providers::codex

namespace tessaroke::providers::codex::scanner {

std::string project_name_of(const std::optional<std::string>& cwd) {
    if (!cwd) {
        return "unknown";
    }
    const std::string name = std::filesystem::path(*cwd).filename().string();
    return !name.empty() && tessaroke::common::is_valid_utf8(name) ? name : "unknown";
}

Result<void> find_session_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& found) {
    std::set<FolderId> visited;
    return find_in(folder, found, visited);
}

Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(
    const std::filesystem::path& home, const std::optional<std::vector<std::string>>& selected) {
    // Codex moves finished sessions to the archive: they stay sessions here.
    std::vector<Path> files;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        if (path_exists(home / folder)) {
            TRY(find_session_files(home / folder, files));
        }
    }
    // One session may have several files (live, archived, a reverted thread's copy): only its
    // newest, then longest, copy is converted, so the same one wins on every scan.
    struct Copy {
        std::filesystem::file_time_type modified;
        std::uintmax_t size = 0;
        std::size_t index = 0;
    };
    std::map<std::string, Copy> winners;
    std::vector<historical_scan::Candidate> candidates;
    candidates.reserve(files.size());
    // The rollouts a fork's conversion looks for its parent among, by the session their name holds.
    std::multimap<std::string, Path> by_name;
    for (const auto& file : files) {
        if (auto id = converter_utils::session_id_from_name(file)) {
            by_name.emplace(std::move(*id), file);
        }
    }
    // Every rollout's first lines (which session, and the one a fork was made from), read on the
    // scan's workers: on a scan that finds everything unchanged they are most of its reading.
    std::vector<converter_utils::Header> headers(files.size());
    std::atomic<std::size_t> next_header{0};
    historical_scan::on_workers(files.size(), [&] {
        for (std::size_t i; (i = next_header++) < files.size();) {
            headers[i] = converter_utils::read_header(files[i]);
        }
    });
    for (std::size_t at = 0; at < files.size(); ++at) {
        Path& file = files[at];
        const converter_utils::Header& header = headers[at];
        auto id = converter_utils::session_id_from_name(file);
        if (!id) {
            id = header.session_id;
        }
        if (!id) {
            candidates.push_back({"", std::move(file), ""});  // fails later with its reason
            continue;
        }
        std::error_code error;
        Copy copy{std::filesystem::last_write_time(file, error), 0, candidates.size()};
        copy.size = std::filesystem::file_size(file, error);
        if (error) {
            copy.size = 0;
        }
        const auto [known, added] = winners.try_emplace(*id, copy);
        if (!added) {
            const Copy& best = known->second;
            const bool better = copy.modified != best.modified ? copy.modified > best.modified
                                : copy.size != best.size       ? copy.size > best.size
                                                               : file < candidates[best.index].source;
            if (!better) {
                continue;
            }
            candidates[best.index].source.clear();
            known->second = copy;
        }
        std::string source = providers::common::source_signature::of_file(file);
        // A fork is told apart from its copy of the parent by the parent's rollout: one that
        // arrives (or changes) after the fork was converted makes the fork's conversion stale.
        if (header.forked_from && *header.forked_from != *id) {
            std::vector<Path> parents;
            for (auto [at, end] = by_name.equal_range(*header.forked_from); at != end; ++at) {
                parents.push_back(at->second);
            }
            source += fmt::format(" forked from {}: {}", *header.forked_from,
                                  providers::common::source_signature::of_files(parents));
        }
        candidates.push_back({"", std::move(file), std::move(*id), std::move(source)});
    }
    std::erase_if(candidates, [](const historical_scan::Candidate& candidate) { return candidate.source.empty(); });
    // Rollouts hold compactions of a few megabytes each: the workers hand their parsers' room on.
    const tessaroke::common::ViewParserPool pooling;
    return historical_scan::run_selecting(
        {std::string(kProvider), "Codex", "Failed to parse Codex session"}, candidates,
        [&](const historical_scan::Candidate& candidate) { return process_rollout(candidate.source, selected); },
        selected);
}

}  // namespace tessaroke::providers::codex::scanner
