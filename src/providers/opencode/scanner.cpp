#include "providers/opencode/scanner.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
#include "providers/canonical/message.h"
#include "providers/common/historical_scan.h"
#include "providers/opencode/converter.h"
#include "providers/opencode/parser.h"
#include "providers/opencode/scan_projects.h"

namespace tessaroke::providers::opencode::scanner {
namespace {

using common::session_info::SessionInfo;
namespace historical_scan = providers::common::historical_scan;
namespace sink = providers::common::canonical_sink;

constexpr std::string_view kProvider = "opencode";

bool is_selected(const std::string& name, const std::optional<std::vector<std::string>>& selected) {
    return !selected || std::find(selected->begin(), selected->end(), name) != selected->end();
}

Result<SessionInfo> convert_session(const parser::OpenCodeParser& reader, const historical_scan::Candidate& candidate) {
    const std::string& id = candidate.session_id;
    // Read and written while the watcher keeps off this session's canonical file.
    const auto writing = sink::lock_session_writes(kProvider, id);
    auto session = reader.parse_session(id);
    if (!session) {
        return fail(fmt::format("Failed to parse session with OpenCode parser: {}", session.error()));
    }
    auto canonical = converter::convert_opencode_jsonl_to_canonical(session->jsonl_content);
    if (!canonical) {
        return fail(fmt::format("Failed to convert OpenCode JSONL to canonical: {}", canonical.error()));
    }
    const auto cwd = common::canonical_path::extract_cwd_from_canonical_content(*canonical);
    auto path = common::canonical_path::get_canonical_path(kProvider, cwd, id);
    if (!path) {
        return fail(fmt::format("Failed to get canonical path: {}", path.error()));
    }
    auto written = providers::canonical::write_transcript_file(*path, *canonical);
    if (!written) {
        return fail(fmt::format("Failed to write cached JSONL: {}", written.error()));
    }
    SessionInfo info;
    info.provider = kProvider;
    info.project_name = session->project_name;
    info.session_id = id;
    info.file_path = std::move(*path);
    info.file_name = id + ".jsonl";
    info.session_start_time = session->start_time;
    info.session_end_time = session->end_time;
    info.duration_ms = session->duration_ms;
    info.file_size = *written;
    info.cwd = session->cwd;
    return info;
}

}  // namespace

Result<std::vector<SessionInfo>> scan_sessions_filtered(const std::filesystem::path& home,
                                                        const std::optional<std::vector<std::string>>& selected) {
    const auto data_folder = find_data_folder(home.string());
    if (!data_folder) {
        return std::vector<SessionInfo>{};
    }
    const parser::OpenCodeParser reader(*data_folder);
    auto projects = reader.get_all_projects();
    if (!projects) {
        return fail(fmt::format("Failed to get OpenCode projects: {}", projects.error()));
    }
    std::vector<historical_scan::Candidate> candidates;
    const auto source = reader.has_database() ? reader.database() : reader.storage();
    for (const auto& project : *projects) {
        auto sessions = reader.get_sessions_for_project(project.id);
        if (!sessions) {
            sink::log_line(kProvider, "WARN",
                           fmt::format("Failed to get sessions for project {}: {}", project.id, sessions.error()));
            continue;
        }
        for (const auto& session : *sessions) {
            const std::string name = parser::project_name_of(project, session.directory);
            if (is_selected(name, selected)) {
                candidates.push_back({name, source, session.id});
            }
        }
    }
    historical_scan::ScanTexts texts{std::string(kProvider), "OpenCode"};
    texts.failure_line = [](const historical_scan::Candidate& candidate, const std::string& error) {
        return fmt::format("Failed to parse OpenCode session {}: {}", candidate.session_id, error);
    };
    return historical_scan::run(texts, candidates,
                                [&](const historical_scan::Candidate& c) { return convert_session(reader, c); });
}

}  // namespace tessaroke::providers::opencode::scanner
