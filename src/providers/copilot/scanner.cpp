#include "providers/copilot/scanner.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"
#include "providers/canonical/message.h"
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/historical_scan.h"
#include "providers/common/path_filter.h"
#include "providers/copilot/parser.h"

namespace tessaroke::providers::copilot::scanner {
namespace {

using Path = std::filesystem::path;
using common::session_info::SessionInfo;
namespace historical_scan = providers::common::historical_scan;
namespace sink = providers::common::canonical_sink;
namespace path_filter = providers::common::path_filter;

constexpr std::string_view kProvider = "github-copilot";

Result<std::optional<SessionInfo>> process_session(const Path& home, const historical_scan::Candidate& candidate,
                                                   const std::optional<std::vector<std::string>>& selected) {
    const Path& log = candidate.source;
    // Kept off the watcher's way from the read to the write of this session's canonical file.
    std::unique_lock<std::mutex> writing;
    if (!candidate.session_id.empty()) {
        writing = sink::lock_session_writes(kProvider, candidate.session_id);
    }
    auto session = TRY(parser::CopilotParser(home).parse_session(log));
    if (!historical_scan::is_selected(session.project_name, selected)) {
        return std::nullopt;
    }
    auto path = providers::common::canonical_path::get_canonical_path(kProvider, session.cwd, session.session_id);
    if (!path) {
        return fail(fmt::format("Failed to get canonical path: {}", path.error()));
    }
    if (auto written = canonical::write_transcript_file(*path, session.canonical_content); !written) {
        return fail(fmt::format("Failed to write canonical cache file: {}", written.error()));
    }
    SessionInfo info;
    info.provider = kProvider;
    info.project_name = std::move(session.project_name);
    info.session_id = std::move(session.session_id);
    const std::string file_name = path->filename().string();
    info.file_name = tessaroke::common::is_valid_utf8(file_name) ? file_name : "";
    info.file_path = std::move(*path);
    info.session_start_time = session.start_time;
    info.session_end_time = session.end_time;
    info.duration_ms = session.duration_ms;
    info.file_size = sink::file_size_or_zero(info.file_path);
    info.cwd = std::move(session.cwd);
    // The branch the tool recorded at the start; the log's first line is its "session.start".
    if (const auto start = historical_scan::read_first_record(log);
        start && historical_scan::text_at(*start, {"type"}) == "session.start") {
        info.git_branch = historical_scan::text_at(*start, {"data", "context", "branch"});
    }
    return info;
}

}  // namespace

std::vector<Path> find_event_logs(const Path& session_folder) {
    std::vector<Path> logs;
    std::error_code error;
    std::filesystem::directory_iterator it(session_folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        const Path& path = it->path();
        std::error_code type_error;
        if (it->is_directory(type_error) && !type_error) {
            // A session folder; one without its log (an aborted resume leaves such) holds nothing.
            const Path events = path / "events.jsonl";
            std::error_code exists_error;
            if (std::filesystem::is_regular_file(events, exists_error) && !exists_error) {
                logs.push_back(events);
                continue;
            }
            if (!path_filter::has_extension(path, "jsonl")) {
                continue;
            }
        }
        if (path_filter::has_extension(path, "jsonl") && !path_filter::has_hidden_name(path) &&
            tessaroke::common::is_valid_utf8(path.filename().string())) {
            logs.push_back(path);
        }
    }
    return logs;
}

Result<std::vector<SessionInfo>> scan_sessions_filtered(const Path& home,
                                                        const std::optional<std::vector<std::string>>& selected) {
    const Path sessions = home / "session-state";
    std::error_code error;
    if (!std::filesystem::exists(sessions, error) || error) {
        return std::vector<SessionInfo>{};
    }
    std::filesystem::directory_iterator probe(sessions, error);
    if (error) {
        return fail(fmt::format("Failed to read Copilot session directory: {}", error.message()));
    }
    std::vector<historical_scan::Candidate> candidates;
    for (auto& log : find_event_logs(sessions)) {
        candidates.push_back({"", log, parser::session_id_of(log).value_or("")});
    }
    return historical_scan::run_selecting(
        {std::string(kProvider), "GitHub Copilot", "Failed to parse Copilot session"}, candidates,
        [&](const historical_scan::Candidate& candidate) { return process_session(home, candidate, selected); });
}

}  // namespace tessaroke::providers::copilot::scanner
