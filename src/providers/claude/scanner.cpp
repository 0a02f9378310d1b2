#include "providers/claude/scanner.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "paths/paths.h"
#include "providers/claude/converter_utils.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/db_helpers.h"
#include "providers/common/git_facts.h"
#include "providers/common/historical_scan.h"
#include "providers/common/startup_scan.h"
#include "providers/common/path_filter.h"
#include "providers/common/source_signature.h"

namespace tessaroke::providers::claude::scanner {
namespace {

using json = nlohmann::json;
using Path = std::filesystem::path;
using common::session_info::SessionInfo;
namespace historical_scan = providers::common::historical_scan;

constexpr std::string_view kProvider = "claude-code";
// The working folder is looked for in this many first lines only.
constexpr std::size_t kCwdLines = 50;

void log_line(std::string_view level, std::string_view message) {
    providers::common::canonical_sink::log_line(kProvider, level, message);
}

bool path_exists(const Path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}


Result<std::optional<std::string>> optional_text(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        return fail(fmt::format("invalid type: {}, expected a string", tessaroke::common::describe_value(value)));
    }
    return value.get<std::string>();
}

// A line no reading of the transcript takes (see line_pieces): nothing is learnt from it.
bool too_long(std::string_view line) { return line.size() > tessaroke::common::kMaxLineBytes; }

// The first text "cwd" of an object among the first lines that parse as JSON.
std::optional<std::string> find_cwd(std::string_view content) {
    std::size_t looked_at = 0;
    std::optional<std::string> found;
    tessaroke::common::visit_lines(content, [&](std::string_view line) {
        if (looked_at++ == kCwdLines) {
            return false;
        }
        if (too_long(line)) {
            return true;
        }
        if (auto members = tessaroke::common::text_members(line, {"cwd"}, tessaroke::common::parse_record);
            members && (*members)[0]) {
            found = std::move((*members)[0]);
            return false;
        }
        return true;
    });
    return found;
}

Result<SessionInfo> process_transcript(const historical_scan::Candidate& candidate,
                                      converter_utils::StartUpConversions* left) {
    const Path& path = candidate.source;
    // The file name, as the watcher takes it: the same transcript is always the same session.
    std::optional<std::string> session_id = converter_utils::session_id_of(path);
    // Read and written while the watcher keeps off this session's canonical file.
    std::unique_lock<std::mutex> writing;
    if (session_id) {
        writing = providers::common::canonical_sink::lock_session_writes(kProvider, *session_id);
    }
    // Bytes as they are: a line that is not UTF-8 fails only itself (the parse of that line).
    auto opened = tessaroke::common::open_regular_file(path);
    auto read = opened ? tessaroke::common::read_opened_file(*opened) : Result<std::string>(fail(opened.error()));
    if (!read) {
        return fail(fmt::format("Failed to read file: {}", read.error()));
    }
    const std::string& content = *read;
    if (content.empty()) {
        return fail("File is empty");
    }
    if (!session_id) {
        return fail("Cannot determine session ID");
    }

    // Read inward from both ends: a torn last line (a crash mid-write) or a first line that is
    // a summary without a time costs only that line, never the session.
    const historical_scan::EndTimes times =
        historical_scan::find_end_times(content, [](std::string_view line) -> Result<std::optional<std::string>> {
            if (too_long(line)) {
                return std::nullopt;  // the conversion passes it over and says so
            }
            return TRY(parse_log_entry(line)).timestamp;
        });
    for (const auto& skipped : times.skipped) {
        log_line("INFO", fmt::format("Skipped line {} of {}: {}", skipped.number, path.string(), skipped.error));
    }

    SessionInfo info;
    info.provider = kProvider;
    info.session_id = *session_id;
    historical_scan::set_times(info, times.first, times.last);
    const std::string file_name = path.filename().string();
    info.file_name = tessaroke::common::is_valid_utf8(file_name) ? file_name : "unknown.jsonl";

    info.cwd = find_cwd(content);
    if (info.cwd) {
        log_line("DEBUG", fmt::format("✓ Extracted CWD from session {}: Some({})", *session_id, tessaroke::common::quote_text(*info.cwd)));
    } else {
        log_line("DEBUG", fmt::format("No CWD found in session {} (file: {})", *session_id, path.string()));
    }

    // The text read above is the transcript the conversion would read again.
    auto converted =
        left != nullptr ? converter_utils::convert_content_to_canonical_file(
                              path, content, *session_id, info.cwd, tessaroke::common::file_facts(opened->info), *left)
                        : converter_utils::convert_content_to_canonical_file(path, content, *session_id, info.cwd);
    if (!converted) {
        return fail(fmt::format("Failed to convert session: {}", converted.error()));
    }
    info.project_name = candidate.project_name;
    info.file_size = converted->size;  // written under the session's lock: what the file holds
    // Taken here, on the scan's workers, from what was just written: recording the row then
    // reads nothing of the file again.
    info.canonical_facts = providers::common::db_helpers::canonical_facts(
        {converted->path, converted->size, std::move(converted->ends)});
    info.file_path = std::move(converted->path);
    // As the watcher records it: the conversion read every line of the transcript.
    providers::common::git_facts::fill_git_facts(info, {.branch = std::move(converted->git_branch)});
    info.named_sessions = std::move(converted->named_sessions);
    return info;
}

// The transcripts of one project folder in listing order; side transcripts are folded into
// their parent by the conversion.
void add_transcripts(const Path& folder, const std::string& project_name,
                     std::vector<historical_scan::Candidate>& candidates) {
    namespace signature = providers::common::source_signature;
    const auto is_side = [](const Path& path) {
        return providers::common::path_filter::name_has_affixes(path, "agent-", ".jsonl");
    };
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return;
    }
    // Listed whole first: a session's own folder may come after its transcript. Only a session
    // whose name is listed as something other than a transcript can have a folder of side
    // transcripts; the others are not looked up one by one.
    std::vector<Path> transcripts;
    std::unordered_set<std::string> others;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        const Path& path = it->path();
        if (providers::common::path_filter::has_extension(path, "jsonl") && !is_side(path)) {
            transcripts.push_back(path);
        } else {
            others.insert(path.filename().string());
        }
    }
    // A side transcript lying beside the transcripts may be folded into any of them.
    const std::string beside = signature::of_folder(folder, is_side);
    // The session's own side transcripts, its workflow runs' among them.
    const auto nested_of = [&](const Path& subagents) {
        std::string joined = signature::of_folder(subagents, is_side);
        std::error_code run_error;
        std::vector<Path> runs;
        for (std::filesystem::directory_iterator run(subagents / "workflows", run_error), end; !run_error && run != end;
             run.increment(run_error)) {
            runs.push_back(run->path());
        }
        std::sort(runs.begin(), runs.end());
        for (const auto& run : runs) {
            joined += fmt::format(" {}{}", run.filename().string(), signature::of_folder(run, is_side));
        }
        return joined;
    };
    for (Path& path : transcripts) {
        std::string id = converter_utils::session_id_of(path).value_or("");
        const std::string nested =
            others.contains(id) ? nested_of(folder / id / "subagents") : std::string(signature::kNoFiles);
        std::string source = fmt::format("{} {} {}", signature::of_file(path), nested, beside);
        candidates.push_back({project_name, std::move(path), std::move(id), std::move(source)});
    }
}

}  // namespace

Result<ClaudeLogEntry> parse_log_entry(std::string_view line) {
    // Read without a tree when both members are texts, nulls or missing; anything else takes
    // the full reading, which words the errors.
    simdjson::dom::object object;
    if (const auto view = tessaroke::common::parse_strict_view(line); view && view->get(object) == simdjson::SUCCESS) {
        ClaudeLogEntry entry;
        bool plain = true;
        const auto take = [&](std::string_view name, std::optional<std::string>& into) {
            simdjson::dom::element member;
            if (const auto error = object.at_key(name).get(member); error != simdjson::SUCCESS) {
                plain = plain && error == simdjson::NO_SUCH_FIELD;
                return;
            }
            std::string_view text;
            if (member.get(text) == simdjson::SUCCESS) {
                into.emplace(text);
            } else {
                plain = plain && member.is_null();
            }
        };
        take("sessionId", entry.session_id);
        take("timestamp", entry.timestamp);
        if (plain) {
            return entry;
        }
    }
    const json value = TRY(tessaroke::common::parse_record(line));
    ClaudeLogEntry entry;
    if (value.is_object()) {
        if (const auto id = value.find("sessionId"); id != value.end()) {
            entry.session_id = TRY(optional_text(*id));
        }
        if (const auto time = value.find("timestamp"); time != value.end()) {
            entry.timestamp = TRY(optional_text(*time));
        }
        return entry;
    }
    if (value.is_array()) {
        if (value.size() != 2) {
            return fail(fmt::format("invalid length {}, expected struct ClaudeLogEntry with 2 elements", value.size()));
        }
        entry.session_id = TRY(optional_text(value[0]));
        entry.timestamp = TRY(optional_text(value[1]));
        return entry;
    }
    return fail(fmt::format("invalid type: {}, expected struct ClaudeLogEntry", tessaroke::common::describe_value(value)));
}

Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory) {
    const std::optional<Path> claude_home = historical_scan::find_home(home_directory, ".claude");
    if (!claude_home) {
        return fail(fmt::format("Claude home directory not found. Tried: {}", home_directory));
    }
    const Path projects = *claude_home / "projects";
    if (!path_exists(projects)) {
        return std::vector<config::ProjectInfo>{};
    }
    auto listed = historical_scan::list_project_folders(projects);
    if (!listed) {
        return fail(fmt::format("Failed to read projects directory: {}", listed.error()));
    }
    return std::move(*listed);
}

Result<std::vector<SessionInfo>> scan_sessions_filtered(const std::filesystem::path& home,
                                                        const std::optional<std::vector<std::string>>& selected,
                                                        converter_utils::StartUpConversions* left) {
    const Path projects = home / "projects";
    if (!path_exists(projects)) {
        return std::vector<SessionInfo>{};
    }
    std::error_code error;
    std::filesystem::directory_iterator it(projects, error);
    if (error) {
        return fail(fmt::format("Failed to read Claude projects directory: {}", error.message()));
    }
    std::vector<std::pair<Path, std::string>> folders;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code type_error;
        if (!it->is_directory(type_error) || type_error) {
            continue;
        }
        std::string name = it->path().filename().string();
        if (!tessaroke::common::is_valid_utf8(name) || !historical_scan::is_selected(name, selected)) {
            continue;
        }
        folders.emplace_back(it->path(), std::move(name));
    }
    // Thousands of transcripts are looked at before any is read: the folders on the workers.
    const auto candidates = historical_scan::gather_candidates(
        kProvider, folders.size(), [&](std::size_t i, std::vector<historical_scan::Candidate>& found) {
            add_transcripts(folders[i].first, folders[i].second, found);
        });
    historical_scan::ScanTexts texts{std::string(kProvider), "Claude Code"};
    // A replay's canonical file depends on the transcripts of the sessions it repeats, which
    // sit beside it: one that arrives (or changes) later makes it stale.
    texts.sign_named = [](const historical_scan::Candidate& candidate, const std::string& named) {
        const Path source = candidate.source.parent_path() / (named + ".jsonl");
        std::string signature = providers::common::source_signature::of_file(source);
        if (signature == "-") {
            converter_utils::note_waiting_for(source, candidate.source);
        }
        return signature;
    };
    auto found = historical_scan::run(texts, candidates, [left](const historical_scan::Candidate& candidate) {
        return process_transcript(candidate, left);
    });
    if (left != nullptr) {
        providers::common::startup_scan::pass_over_unchanged(
            *left, found, candidates,
            [](const historical_scan::Candidate& candidate, converter_utils::StartUpConversions& into) {
                (void)process_transcript(candidate, &into);
            });
    }
    return found;
}

}  // namespace tessaroke::providers::claude::scanner
