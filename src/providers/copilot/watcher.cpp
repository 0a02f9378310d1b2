#include "providers/copilot/watcher.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/files.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/change_classifier.h"
#include "providers/common/git_facts.h"
#include "providers/common/path_filter.h"
#include "providers/copilot/scanner.h"
#include "providers/common/rescan.h"
#include "providers/common/session_state.h"
#include "providers/common/session_cache.h"
#include "providers/copilot/converter.h"
#include "providers/copilot/parser.h"
#include "providers/copilot/utils.h"

namespace tessaroke::providers::copilot::watcher {
namespace {

using Path = std::filesystem::path;
namespace path_filter = providers::common::path_filter;
namespace sink = providers::common::canonical_sink;
namespace files = tessaroke::common;

constexpr std::string_view kProvider = "github-copilot";
constexpr std::string_view kNoCwdError = "No CWD available - session will not be cached until CWD is found";
// Bytes of the log compared at its start and just before the converted end: a log rewritten
// in place (a rewind keeps the start, drops the rest, then grows again) differs there.
constexpr std::size_t kGuardBytes = parser::kEdgeBytes;

void log_line(std::string_view level, std::string_view message) { sink::log_line(kProvider, level, message); }

Result<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(length, '\0');
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t n = TRY(files::described(files::pread(fd, std::span(bytes).subspan(at), offset + at)));
        if (n == 0) {
            bytes.resize(at);
            break;
        }
        at += n;
    }
    return bytes;
}

using Progress = scanner::LogProgress;

struct Converted {
    Path path;
    std::string session_id;
    std::string project_name;
    common::git_facts::GitFacts git;
};

class Processor {
public:
    Processor(Path copilot_home, events::bus::EventBus bus)
        : parser_(copilot_home),
          session_dir_(copilot_home / "session-state"),
          bus_(std::move(bus)),
          started_(common::rescan::watch_start()) {}

    // What the start-up pass converted is continued by the first change of each log.
    void adopt(scanner::StartUpConversions& left) {
        for (auto& [log, progress] : left.take()) {
            progress_.put(log, std::move(progress));
        }
    }

    void on_change(const common::watcher_core::Change& change) {
        if (!change.is_directory) {
            handle_if_event_log(change.path);
        }
    }

    // Notifications were lost below `root`, or a session folder was made with files in it.
    void on_rescan(const Path& root) {
        progress_.clear();
        common::rescan::visit_files_modified_since(root, started_, [this](const Path& path) { handle_if_event_log(path); });
    }

private:
    // `<id>.jsonl` in the session folder, or `events.jsonl` (or the `workspace.yaml` beside it)
    // in a session's own folder.
    std::optional<Path> event_log_of(const Path& path) const {
        const auto below = path_filter::components_below(path, session_dir_);
        if (!below || path_filter::has_hidden_name(path)) {
            return std::nullopt;
        }
        if (below->size() == 1 && path_filter::has_extension(path, "jsonl")) {
            // A flat log left beside its session's folder is the copy the tool moved away from:
            // converting it would put the older transcript over the folder's.
            if (path_filter::exists(path.parent_path() / path.stem() / "events.jsonl")) {
                return std::nullopt;
            }
            return path;
        }
        if (below->size() == 2 && !path_filter::has_hidden_name(path.parent_path())) {
            if (path.filename() == "events.jsonl") {
                return path;
            }
            if (path.filename() == "workspace.yaml") {
                Path events = path.parent_path() / "events.jsonl";
                return path_filter::exists(events) ? std::optional<Path>(events) : std::nullopt;
            }
        }
        return std::nullopt;
    }

    void handle_if_event_log(const Path& path) {
        const auto log = event_log_of(path);
        if (!log) {
            return;
        }
        // A name that is not UTF-8 names no session: the parse takes the log's own id then.
        const std::string session_id = parser::session_id_of(*log).value_or("unknown");
        const std::string key = log->string();
        std::optional<Converted> converted;
        {
            // Kept off the historical scan's way from the read to the write of this session.
            const auto writing = sink::lock_session_writes(kProvider, session_id);
            auto result = convert(*log);
            if (!result) {
                progress_.erase(key);
                // A log just made holds no whole event until the tool writes its first line.
                if (result.error() == kNoCwdError || result.error() == parser::kNoEventsError) {
                    log_line("DEBUG", fmt::format("⏸ Skipping session {} - {}", session_id, result.error()));
                } else if (auto [told, added] = failures_.try_emplace(key, result.error());
                           added || told->second != result.error()) {
                    // A log that keeps failing the same way is told once, not at every change.
                    told->second = result.error();
                    log_line("ERROR", fmt::format("Failed to convert to canonical format: {}", result.error()));
                }
                return;
            }
            failures_.erase(key);
            converted = std::move(*result);
        }
        sink::FileChangeEvent change{converted->session_id, converted->project_name, converted->path,
                                     sink::file_size_or_zero(converted->path)};
        common::git_facts::fill_git_facts(change, std::move(converted->git));
        sink::publish_session_updated(bus_, kProvider, change);
        common::change_classifier::record_and_log(states_, kChangeTexts, converted->session_id, change.file_size);
    }

    Result<Converted> convert(const Path& log) {
        auto opened = files::open_regular_file(log);
        if (!opened) {
            return fail(fmt::format("Failed to read session file: {}", opened.error()));
        }
        const files::FileFacts facts = files::file_facts(opened->info);
        if (auto* found = progress_.find(log.string()); found != nullptr) {
            if (auto appended = TRY(append(log, opened->fd.get(), facts, *found))) {
                return std::move(*appended);
            }
        }
        // Read and written in pieces; a log that must be read whole is read whole.
        std::optional<sink::CanonicalWriter> writer;
        parser::CopilotParser::LineSink lines;
        lines.open = [&](const parser::ParsedSession& session) -> Result<bool> {
            writer = TRY(sink::open_canonical_transcript(kProvider, session.cwd, session.session_id, session.project_name));
            return true;
        };
        lines.write = [&](std::string_view text) { return writer->file.write(text); };
        std::size_t reported_through = 0;
        if (auto streamed = TRY(parser_.convert_in_pieces(log, opened->fd, parser::Tail::Wait, lines, reported_through))) {
            const auto written = TRY(writer->commit());
            return keep(log, facts, std::move(streamed->progress), written, streamed->canonical_bytes == 0,
                        std::move(streamed->head), std::move(streamed->guard));
        }
        writer.reset();
        std::string content;
        if (auto read = files::described(files::read_all(opened->fd.get(), content)); !read) {
            return fail(fmt::format("Failed to read session file: {}", read.error()));
        }
        parser::SessionProgress parsed = TRY(parser_.parse_content(log, content, parser::Tail::Wait, reported_through));
        const auto written = TRY(sink::write_canonical_transcript(kProvider, parsed.session.cwd,
                                                                  parsed.session.session_id,
                                                                  parsed.session.canonical_content,
                                                                  parsed.session.project_name));
        const bool empty = parsed.session.canonical_content.empty();
        const std::size_t edge = std::min(parser::kEdgeBytes, parsed.consumed);
        std::string head(std::string_view(content).substr(0, edge));
        std::string guard(std::string_view(content).substr(parsed.consumed - edge, edge));
        return keep(log, facts, std::move(parsed), written, empty, std::move(head), std::move(guard));
    }

    // After a whole conversion: what the next append is checked and converted with.
    Converted keep(const Path& log, const files::FileFacts& facts, parser::SessionProgress parsed,
                   const sink::WrittenFile& written, bool canonical_empty, std::string head, std::string guard) {
        utils::remove_other_copies(written.path, parsed.session.session_id);
        auto git = utils::git_facts_of(log);
        Converted converted{written.path, parsed.session.session_id, parsed.session.project_name, git};
        if (auto canonical = files::file_facts(written.path)) {
            auto progress = scanner::progress_after(facts, parsed, written.path, *canonical, canonical_empty,
                                                    std::move(head), std::move(guard));
            progress->git = std::move(git);
            progress_.put(log.string(), std::move(progress));
        }
        return converted;
    }

    // The appended complete lines converted onto the canonical file; nothing when the log or
    // the canonical file is not what the last conversion left, or the session's place moved.
    Result<std::optional<Converted>> append(const Path& log, int fd,
                                            const files::FileFacts& facts, Progress& progress) {
        if (facts.device != progress.source.device || facts.inode != progress.source.inode ||
            facts.size < progress.consumed) {
            return std::nullopt;
        }
        if (TRY(read_range(fd, 0, progress.head.size())) != progress.head ||
            TRY(read_range(fd, progress.consumed - progress.guard.size(), progress.guard.size())) != progress.guard) {
            return std::nullopt;
        }
        // What decides the place is looked at again; any change of it converts the whole log.
        const std::vector<std::string> trusted = parser::load_trusted_folders(parser_.copilot_home());
        const std::optional<std::string> yaml_cwd = progress.context_cwd ? std::nullopt : parser::workspace_cwd(log);
        if (trusted != progress.trusted_folders || yaml_cwd != progress.yaml_cwd) {
            return std::nullopt;
        }
        const std::string appended = TRY(read_range(fd, progress.consumed, facts.size - progress.consumed));
        parser::ReadEvents read = parser::read_events(appended, progress.lines + 1,
                                                      [&](std::size_t line, const std::string& error) {
                                                          parser::log_skipped_line(log, line, error);
                                                      });
        // A fork's closing note turns the lines before it into copies of its parent's history.
        if (std::any_of(read.events.begin(), read.events.end(), parser::is_fork_info)) {
            return std::nullopt;
        }
        auto start_match = progress.start_match;
        auto result_match = progress.result_match;
        if (!progress.context_cwd && !progress.yaml_cwd && !trusted.empty()) {
            for (const auto& event : read.events) {
                if (!start_match) {
                    start_match = parser::match_tool_start(event, trusted);
                }
                if (!start_match && !result_match) {
                    result_match = parser::match_tool_result(event, trusted);
                }
            }
        }
        const parser::SessionPlace place = parser::place_session(progress.context_cwd, progress.yaml_cwd,
                                                                 start_match ? start_match : result_match, trusted);
        if (place != progress.place) {
            return std::nullopt;
        }

        std::string lines;
        parser::ConversionState conversion = progress.conversion;
        converter::append_canonical_lines(read.events, progress.session_id, place.cwd, conversion, lines);
        if (!lines.empty()) {
            if (!progress.canonical_empty) {
                lines.insert(lines.begin(), '\n');
            }
            auto appended_facts = TRY(files::append_if_unchanged(progress.canonical_path, progress.canonical, lines));
            if (!appended_facts) {
                return std::nullopt;  // someone else wrote the canonical file since
            }
            progress.canonical = *appended_facts;
            progress.canonical_empty = false;
        }
        if (read.consumed > 0) {
            const std::size_t consumed = progress.consumed + read.consumed;
            const std::size_t guard = std::min(kGuardBytes, consumed);
            progress.guard = TRY(read_range(fd, consumed - guard, guard));
            progress.consumed = consumed;
            progress.lines += read.lines;
        }
        progress.source = facts;
        progress.conversion = conversion;
        progress.start_match = std::move(start_match);
        progress.result_match = std::move(result_match);
        return Converted{progress.canonical_path, progress.session_id, place.project_name, progress.git};
    }

    inline static const common::change_classifier::ChangeTexts kChangeTexts{std::string(kProvider), "Copilot"};

    const parser::CopilotParser parser_;
    const Path session_dir_;
    const events::bus::EventBus bus_;
    const std::filesystem::file_time_type started_;
    common::session_state::SessionStateManager states_;
    common::session_cache::SessionCache<Progress> progress_;  // by event log path
    std::unordered_map<std::string, std::string> failures_;  // by event log path: the last failure told
};

}  // namespace

Result<std::unique_ptr<CopilotWatcher>> CopilotWatcher::create(const std::vector<std::string>& projects,
                                                               std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                               events::bus::EventBus event_bus) {
    (void)projects;  // the whole session folder is followed
    const auto setup = TRY(common::watcher_core::starting(kProvider, "GitHub Copilot"));
    const Path sessions =
        TRY(common::watcher_core::must_exist(setup.home / "session-state", "GitHub Copilot session directory"));
    log_line("INFO", fmt::format("📁 Monitoring GitHub Copilot sessions: {}", sessions.string()));

    common::watcher_core::SourceOptions options;
    options.filter = [sessions](const Path& path) {
        return path.extension() == ".jsonl" || path.filename() == "workspace.yaml" || path.parent_path() == sessions;
    };
    auto core = TRY(common::watcher_core::WatcherCore::create(
        common::watcher_core::Texts{std::string(kProvider), "🛑 Stopping GitHub Copilot file monitoring",
                                    "🛑 GitHub Copilot file monitoring stopped"},
        std::move(upload_queue), std::move(options)));
    // Recursively: each session keeps its log in a folder of its own, made when it starts.
    TRY(core->watch(sessions, fswatch::Recursion::Recursive));
    log_line("INFO", fmt::format("📂 Watching GitHub Copilot sessions: {}", sessions.string()));

    auto processor = std::make_shared<Processor>(setup.home, std::move(event_bus));
    TRY(core->start(common::watcher_core::handing_over_hooks<scanner::StartUpConversions>(kProvider, setup, scanner::scan_sessions_filtered,
                                                                  processor)));
    return std::unique_ptr<CopilotWatcher>(new CopilotWatcher(std::move(core)));
}

}  // namespace tessaroke::providers::copilot::watcher
