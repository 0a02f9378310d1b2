/*
 * Finds the Copilot event logs of a home, groups the copies of one session and writes one
 * canonical transcript per session, with a SessionInfo to describe it. scan_sessions_filtered
 * drives the work: it builds the candidates and their signatures, then hands process_session to
 * the shared historical scan as the callback. A session with a single log is first streamed to its
 * file by convert_in_pieces; one with several copies, or one that streaming gives back, goes
 * through parse_best_copy in memory. With a handover given, streamed conversions also leave a
 * LogProgress there, built by progress_after. The write lock of a session is taken before its logs
 * are read and kept until its stale copies are removed.
 */
#include "providers/copilot/scanner.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_writer.h"
#include "common/files.h"
#include "common/utf8.h"
#include "providers/canonical/message.h"
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/git_facts.h"
#include "providers/common/historical_scan.h"
#include "providers/common/startup_scan.h"
#include "providers/common/path_filter.h"
#include "providers/common/source_signature.h"
#include "providers/copilot/parser.h"
#include "providers/copilot/utils.h"

namespace tessaroke::providers::copilot::scanner {
namespace {

using Path = std::filesystem::path;
using common::session_info::SessionInfo;
namespace historical_scan = providers::common::historical_scan;
namespace sink = providers::common::canonical_sink;
namespace path_filter = providers::common::path_filter;

// Used for the canonical path, the write lock, the log lines and the SessionInfo. utils.cpp spells
// the same text out for the cache folder and its own log line, so the two have to change together.
constexpr std::string_view kProvider = "github-copilot";

// Of several copies of one session (a flat log left beside its folder), the one that goes on
// longest wins, then the one with more to say, then the folder layout; the first error when
// none parses.
struct BestCopy {
    parser::ParsedSession session;
    Path log;
    std::optional<Path> path;  // the canonical file, once written
};

// The path depends on the working folder, the id and the project name, so it can be asked for only
// once parsing has settled them: from the `open` callback when streaming, after the whole parse
// otherwise.
Result<Path> canonical_path_of(const parser::ParsedSession& session) {
    auto path = providers::common::canonical_path::get_canonical_path(kProvider, session.cwd, session.session_id,
                                                                      session.project_name);
    if (!path) {
        return fail(fmt::format("Failed to get canonical path: {}", path.error()));
    }
    return std::move(*path);
}

std::string written_failure(std::string_view error) {
    return fmt::format("Failed to write canonical cache file: {}", error);
}

// A session of one log read and written in pieces: nothing for a project not selected, no
// path when the log must be read whole.
Result<std::optional<BestCopy>> convert_in_pieces(const Path& home, const Path& log,
                                                  const std::optional<std::vector<std::string>>& selected,
                                                  std::size_t& reported_through, StartUpConversions* left) {
    // The log is opened once and read through this descriptor; the facts left for the watcher come
    // from the same opening, so they tell of the file that was read even if the path is replaced
    // meanwhile.
    auto opened = tessaroke::common::open_regular_file(log);
    if (!opened) {
        return fail(fmt::format("Failed to read session file: {}", opened.error()));
    }
    // Both are filled in by `lines.open` and used by `lines.write` and the commit below. The
    // callbacks hold them by reference, so they have to outlive the conversion.
    std::optional<Path> path;
    std::optional<tessaroke::common::AtomicFileWriter> writer;
    parser::CopilotParser::LineSink lines;
    // Decides on the project before anything is created: false for a project not selected leaves
    // no path and no writer behind. An error from here or from `write` ends the conversion with
    // its message.
    lines.open = [&](const parser::ParsedSession& session) -> Result<bool> {
        if (!historical_scan::is_selected(session.project_name, selected)) {
            return false;
        }
        path = TRY(canonical_path_of(session));
        auto file = tessaroke::common::AtomicFileWriter::open(*path);
        if (!file) {
            return fail(written_failure(file.error()));
        }
        writer = std::move(*file);
        return true;
    };
    // Relies on `open` having returned true before, since the writer is used without a test.
    lines.write = [&](std::string_view text) -> Result<void> {
        if (auto written = writer->write(text); !written) {
            return fail(written_failure(written.error()));
        }
        return {};
    };
    auto streamed = TRY(parser::CopilotParser(home).convert_in_pieces(log, opened->fd, parser::Tail::TakeIfWhole,
                                                                      lines, reported_through));
    // No value means the log can't be converted in pieces. A BestCopy without a path tells
    // process_session so, while the empty optional below stands for a project not selected; the
    // two must stay apart.
    if (!streamed) {
        return BestCopy{{}, log, std::nullopt};
    }
    if (streamed->declined) {
        return std::nullopt;
    }
    // The commit comes before the facts of the canonical file are taken, so that they describe the
    // finished file.
    if (auto committed = writer->commit(); !committed) {
        return fail(written_failure(committed.error()));
    }
    // A whole last line without its line feed was taken as the watcher would not: the watcher
    // converts such a log whole on its next change.
    if (left != nullptr && !streamed->guard.empty() && streamed->guard.back() == '\n') {
        // When the facts of the written file can't be read, nothing is left for the watcher, but
        // the conversion itself still counts as a success.
        if (const auto canonical = tessaroke::common::file_facts(*path)) {
            const auto source = tessaroke::common::file_facts(opened->info);
            // Has to run before the return below, which moves the session out of
            // `streamed->progress`.
            auto progress = progress_after(source, streamed->progress, *path, *canonical,
                                           streamed->canonical_bytes == 0, std::move(streamed->head),
                                           std::move(streamed->guard));
            // progress_after doesn't set the git facts, so they are added here, before the
            // progress is handed over.
            progress->git = utils::git_facts_of(log);
            left->leave(log.string(), source.mtime_ns, std::move(progress));
        }
    }
    return BestCopy{std::move(streamed->progress.session), log, std::move(path)};
}

// Parses each copy whole and keeps the one of highest rank, without writing anything. A copy that
// fails doesn't spoil the others: its error is reported only if no copy parses.
Result<BestCopy> parse_best_copy(const Path& home, const std::vector<Path>& logs, std::size_t reported_through) {
    std::optional<BestCopy> best;
    std::optional<std::string> first_error;
    for (const auto& log : logs) {
        // With one log, convert_in_pieces has been over it already, and the count it left is
        // passed on to this second read. With several, none was streamed, so each starts from 0.
        auto session = parser::CopilotParser(home).parse_session(log, logs.size() == 1 ? reported_through : 0);
        if (!session) {
            // value_or keeps an error already held, so later failures don't replace the first.
            first_error = first_error.value_or(session.error());
            continue;
        }
        // Pairs compare by end time first and by size only when the times are equal: of two copies
        // ending at the same moment with 700 and 900 bytes of content, the second wins, but a copy
        // that ends later wins even with 10 bytes.
        const auto rank = [](const parser::ParsedSession& s) {
            return std::make_pair(s.end_time, s.canonical_content.size());
        };
        // `logs` lists the folder layout first, so it keeps a tie.
        if (!best || rank(*session) > rank(best->session)) {
            best = BestCopy{std::move(*session), log, std::nullopt};
        }
    }
    if (!best) {
        // The fallback text is reached only with an empty `logs`, since otherwise each copy that
        // failed to parse has left an error.
        return fail(first_error.value_or(std::string(parser::kNoEventsError)));
    }
    return std::move(*best);
}

// Converts one candidate from log to SessionInfo. An error means the session failed, an empty
// optional that its project is not selected. Called by the scan itself with `left`, and again by
// the start-up pass with the handover that pass gives.
Result<std::optional<SessionInfo>> process_session(const Path& home, const historical_scan::Candidate& candidate,
                                                   const std::vector<Path>& logs,
                                                   const std::optional<std::vector<std::string>>& selected,
                                                   const std::vector<Path>& copy_folders,
                                                   StartUpConversions* left) {
    // Kept off the watcher's way from the read to the write of this session's canonical file.
    std::unique_lock<std::mutex> writing;
    // A candidate without an id has no key to lock by, and then `writing` stays an empty lock.
    // Otherwise it is held until the function returns, over the removal of other copies too.
    if (!candidate.session_id.empty()) {
        writing = sink::lock_session_writes(kProvider, candidate.session_id);
    }
    std::optional<BestCopy> best;
    std::size_t reported_through = 0;
    // Streaming writes as it reads, so it can't serve several copies: which of them wins is known
    // only once all have been parsed.
    if (logs.size() == 1) {
        best = TRY(convert_in_pieces(home, logs.front(), selected, reported_through, left));
        if (!best) {
            return std::nullopt;  // a project not selected
        }
    }
    if (!best || !best->path) {
        // Copies weighed against each other, or a log that must be read whole.
        best = TRY(parse_best_copy(home, logs, reported_through));
        // Streaming asks this in its `open` callback; a log that came here has to be asked again,
        // before its file is written.
        if (!historical_scan::is_selected(best->session.project_name, selected)) {
            return std::nullopt;
        }
        best->path = TRY(canonical_path_of(best->session));
        if (auto written = canonical::write_transcript_file(*best->path, best->session.canonical_content); !written) {
            return fail(written_failure(written.error()));
        }
    }
    auto& [session, log, path] = *best;
    // Runs only after the new file is in place, so a failure further up leaves older copies alone.
    // It also needs the path and the session id, both of which are moved into `info` below.
    utils::remove_other_copies(*path, session.session_id, copy_folders);
    SessionInfo info;
    info.provider = kProvider;
    info.project_name = std::move(session.project_name);
    info.session_id = std::move(session.session_id);
    // Taken before the path is moved away. A name that isn't valid UTF-8 is given as empty, while
    // `file_path` still holds the real path.
    const std::string file_name = path->filename().string();
    info.file_name = tessaroke::common::is_valid_utf8(file_name) ? file_name : "";
    info.file_path = std::move(*path);
    info.session_start_time = session.start_time;
    info.session_end_time = session.end_time;
    info.duration_ms = session.duration_ms;
    // Reads `info.file_path`, as `path` has been moved from by now.
    info.file_size = sink::file_size_or_zero(info.file_path);
    info.cwd = std::move(session.cwd);
    providers::common::git_facts::fill_git_facts(info, utils::git_facts_of(log));
    return info;
}

// The older single-document sessions are not read: their messages carry no times and nothing
// names their folder. Saying how many there are keeps them from vanishing without a word.
void log_unread_history(const Path& home) {
    const Path history = home / "history-session-state";
    std::size_t count = 0;
    std::error_code error;
    // A home without this folder sets `error`, so the loop doesn't run, the count stays 0 and
    // nothing is logged. An entry whose type can't be read is merely not counted.
    std::filesystem::directory_iterator it(history, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        if (path_filter::has_extension(it->path(), "json") && !path_filter::has_hidden_name(it->path()) &&
            it->is_regular_file(type_error) && !type_error) {
            ++count;
        }
    }
    if (count > 0) {
        sink::log_line(kProvider, "INFO",
                       fmt::format("ℹ Not reading {} older GitHub Copilot sessions in {}: their single-document "
                                   "layout is not supported",
                                   count, tessaroke::common::quote_path(history)));
    }
}

}  // namespace

// An error while listing ends the walk and returns what was found so far, so an unreadable folder
// looks like an empty one; scan_sessions_filtered probes the folder first for that reason.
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
            // The check for the log comes before the name filters, which apply only to entries
            // taken as logs themselves. A folder without the log but named `*.jsonl` falls through
            // to those filters.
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

// Copies what it needs out of `parsed` and moves only `head` and `guard`, so the caller may still
// use or move the session afterwards. `git` is left for the caller to fill.
std::unique_ptr<LogProgress> progress_after(const tessaroke::common::FileFacts& source,
                                            const parser::SessionProgress& parsed, const Path& canonical_path,
                                            const tessaroke::common::FileFacts& canonical, bool canonical_empty,
                                            std::string head, std::string guard) {
    auto progress = std::make_unique<LogProgress>();
    progress->session_id = parsed.session.session_id;
    progress->source = source;
    progress->consumed = parsed.consumed;
    progress->lines = parsed.lines;
    progress->head = std::move(head);
    progress->guard = std::move(guard);
    progress->context_cwd = parsed.context_cwd;
    progress->yaml_cwd = parsed.yaml_cwd;
    progress->start_match = parsed.start_match;
    progress->result_match = parsed.result_match;
    progress->trusted_folders = parsed.trusted_folders;
    progress->conversion = parsed.conversion;
    progress->place = {parsed.session.project_name, parsed.session.cwd};
    progress->canonical_path = canonical_path;
    progress->canonical = canonical;
    progress->canonical_empty = canonical_empty;
    return progress;
}

Result<std::vector<SessionInfo>> scan_sessions_filtered(const Path& home,
                                                        const std::optional<std::vector<std::string>>& selected,
                                                        StartUpConversions* left) {
    const Path sessions = home / "session-state";
    std::error_code error;
    // A home without sessions gives an empty list, not an error.
    if (!std::filesystem::exists(sessions, error) || error) {
        return std::vector<SessionInfo>{};
    }
    // Opened only to learn whether the folder can be read, since find_event_logs gives no error
    // back.
    std::filesystem::directory_iterator probe(sessions, error);
    if (error) {
        return fail(fmt::format("Failed to read Copilot session directory: {}", error.message()));
    }
    log_unread_history(home);
    // One candidate per session: the copies of a session are weighed against each other.
    std::vector<historical_scan::Candidate> candidates;
    std::vector<std::vector<Path>> copies;
    // Maps a session id to its index in both `candidates` and `copies`, which must grow in step.
    std::map<std::string, std::size_t> by_session;
    for (auto& log : find_event_logs(sessions)) {
        const std::string id = parser::session_id_of(log).value_or("");
        // Say `a.jsonl` is listed first and `a/events.jsonl` later, both with id `a`: the first
        // gets index 0, the second finds 0 and joins `copies[0]`. Logs without an id are never
        // joined; each becomes a candidate of its own.
        const auto [known, added] = by_session.try_emplace(id, candidates.size());
        if (id.empty() || added) {
            candidates.push_back({"", log, id});
            copies.push_back({log});
            continue;
        }
        auto& logs = copies[known->second];
        // The folder layout first; the candidate names the copy a failure is reported of.
        if (log.filename() == "events.jsonl") {
            // Putting it in front is what lets parse_best_copy settle a tie for the folder layout.
            logs.insert(logs.begin(), log);
            candidates[known->second].source = log;
        } else {
            logs.push_back(log);
        }
    }
    // The settings that name trusted folders place a session that names none.
    const Path settings[] = {home / "config.json", home / "settings.json"};
    // Made once and appended to the signature of each candidate, so a change in either settings
    // file changes them all.
    const std::string settings_signature = providers::common::source_signature::of_files(settings);
    std::map<Path, std::vector<Path>> copies_of;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Every copy, since the one that wins may change, and the folder file beside each.
        std::vector<Path> read = copies[i];
        for (const auto& log : copies[i]) {
            read.push_back(log.parent_path() / "workspace.yaml");
        }
        candidates[i].signature =
            providers::common::source_signature::of_files(read) + " " + settings_signature;
        // Keyed by `source`, which is final only after the grouping above, where a folder log may
        // have replaced a flat one. The list is moved away here, so `read` had to copy it first.
        copies_of.emplace(candidates[i].source, std::move(copies[i]));
    }
    const std::vector<Path> copy_folders = utils::copy_folders();
    auto found = historical_scan::run_selecting(
        {std::string(kProvider), "GitHub Copilot", "Failed to parse Copilot session"}, candidates,
        [&](const historical_scan::Candidate& candidate) {
            return process_session(home, candidate, copies_of.at(candidate.source), selected, copy_folders, left);
        },
        selected);
    // The pass gets a closure that owns all it needs: copies of `home` and `selected`, and shared
    // pointers to the folders and the logs. `copies_of` can be moved into it only now, because the
    // callback above still looked it up by reference. The results are dropped, as the calls are
    // made for what they leave in `into`.
    if (left != nullptr) {
        const auto folders = std::make_shared<const std::vector<Path>>(copy_folders);
        providers::common::startup_scan::pass_over_unchanged(
            *left, found, candidates,
            [home, selected, folders, logs_of = std::make_shared<const std::map<Path, std::vector<Path>>>(
                                          std::move(copies_of))](const historical_scan::Candidate& candidate,
                                                                 StartUpConversions& into) {
                (void)process_session(home, candidate, logs_of->at(candidate.source), selected, *folders, &into);
            });
    }
    return found;
}

}  // namespace tessaroke::providers::copilot::scanner
