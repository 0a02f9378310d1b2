#include "providers/common/db_helpers.h"

#include <date/date.h>
#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/files.h"
#include "git/git.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "database/connection.h"
#include "database/projects.h"
#include "database/sessions.h"
#include "logging/logging.h"
#include "project_metadata/project_metadata.h"
#include "providers/common/canonical_path.h"

namespace tessaroke::providers::common::db_helpers {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kDatabaseLog = "database";
// A batch of recorded sessions is committed after this many sessions or this long, whichever
// comes first: a live watcher's write waits for the connection at most that long. Each commit
// flushes the journal and the file, and rows of random ids touch pages all over the indexes,
// so a scan of ten thousand sessions makes a handful of commits; batches much larger than this
// outgrow SQLite's page cache and cost more again.
constexpr std::size_t kBatchSessions = 2048;
constexpr auto kBatchTime = std::chrono::milliseconds(250);

// A log line that cannot be written never fails the recording.
void log(std::string_view target, std::string_view level, const std::string& message) {
    (void)logging::log_provider_event(target, level, message);
}

std::string file_name_of(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || !tessaroke::common::is_valid_utf8(name)) {
        return "unknown.jsonl";
    }
    return name;
}

constexpr std::uint64_t kFirstReadBytes = 64 * 1024;
// The working folder is looked for among this many first non-blank lines.
constexpr std::size_t kCwdSearchLines = 50;

std::optional<std::int64_t> timestamp_millis(std::string_view line) {
    const auto members = tessaroke::common::text_members(line, {"timestamp"});
    if (!members || !(*members)[0]) {
        return std::nullopt;
    }
    const std::string& text = *(*members)[0];
    const auto millis = tessaroke::common::parse_rfc3339_millis(text);
    if (millis && !tessaroke::common::time_from_millis(*millis)) {
        // The line does not count as timed: its time would wrap into a wrong year.
        log(kDatabaseLog, "WARN", fmt::format("⚠ Ignored timestamp {}: outside {}", text, tessaroke::common::kClockRange));
        return std::nullopt;
    }
    return millis;
}

std::optional<std::int64_t> first_timestamp(std::string_view text) {
    std::optional<std::int64_t> found;
    tessaroke::common::visit_lines(text, [&](std::string_view line) {
        found = timestamp_millis(line);
        return !found;
    });
    return found;
}

std::optional<std::int64_t> last_timestamp(std::string_view text) {
    std::optional<std::int64_t> found;
    tessaroke::common::visit_lines_backward(text, [&](std::string_view line) {
        found = timestamp_millis(line);
        return !found;
    });
    return found;
}

// Only called with times that timestamp_millis let through.
system_clock::time_point from_millis(std::int64_t millis) {
    return *tessaroke::common::time_from_millis(millis);
}

std::string clock_time(system_clock::time_point time) {
    return date::format("%H:%M:%S", date::floor<std::chrono::seconds>(time));
}

// Whole lines from one end of the file: the first (or last) `length` bytes cut back to a line
// boundary, or the whole file.
struct Piece {
    std::string text;
    bool whole = false;
};

// A file's bytes as the facts are read from them: the file itself, or the ends its writer kept.
// `read` is CompleteLinesFile's: up to `length` bytes from `offset`, never past size().
template <typename Source>
Result<Piece> head_of(const Source& file, std::uint64_t length) {
    if (length >= file.size()) {
        return Piece{TRY(file.read(0, file.size())), true};
    }
    std::string text = TRY(file.read(0, length));
    const std::size_t newline = text.rfind('\n');
    text.resize(newline == std::string::npos ? 0 : newline + 1);
    return Piece{std::move(text), false};
}

template <typename Source>
Result<Piece> tail_of(const Source& file, std::uint64_t length) {
    if (length >= file.size()) {
        return Piece{TRY(file.read(0, file.size())), true};
    }
    // One byte more in front, so that a line starting right at the cut is kept.
    std::string text = TRY(file.read(file.size() - length - 1, length + 1));
    const std::size_t newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    return Piece{std::move(text), false};
}

// The kept ends of a written file; a read outside them is refused and noted, so that the
// caller reads the file instead.
class KeptSource {
public:
    KeptSource(const canonical_sink::KeptEnds& ends, std::uint64_t size) : ends_(ends), size_(size) {}
    std::uint64_t size() const { return size_; }
    Result<std::string> read(std::uint64_t offset, std::uint64_t length) const {
        const std::uint64_t begin = std::min(offset, size_);
        const std::uint64_t wanted = std::min(length, size_ - begin);
        if (begin + wanted <= ends_.head.size()) {
            return ends_.head.substr(begin, wanted);
        }
        const std::uint64_t tail_start = size_ - ends_.tail.size();
        if (begin >= tail_start) {
            return ends_.tail.substr(begin - tail_start, wanted);
        }
        missed_ = true;
        return fail("not kept");
    }
    bool missed() const { return missed_; }

private:
    const canonical_sink::KeptEnds& ends_;
    std::uint64_t size_;
    mutable bool missed_ = false;
};

Result<void> check_utf8(const Piece& piece) {
    if (!tessaroke::common::is_valid_utf8(piece.text)) {
        return fail("stream did not contain valid UTF-8");
    }
    return {};
}

std::size_t non_blank_lines(std::string_view text) {
    std::size_t count = 0;
    tessaroke::common::visit_lines(text, [&](std::string_view line) {
        count += tessaroke::common::is_blank(line) ? 0 : 1;
        return count < kCwdSearchLines;
    });
    return count;
}

// The same as from the file's whole content, read from its head and its tail only, so the cost
// of a live update does not grow with the transcript. A piece grows until it settles its
// answer, up to the whole file.
template <typename Source>
Result<CanonicalFacts> facts_of(const Source& file) {
    CanonicalFacts facts;
    facts.empty = file.size() == 0;
    std::optional<std::int64_t> start;
    for (std::uint64_t length = kFirstReadBytes;; length *= 2) {
        const Piece head = TRY(head_of(file, length));
        TRY(check_utf8(head));
        facts.cwd = canonical_path::extract_cwd_from_canonical_content(head.text);
        start = first_timestamp(head.text);
        const bool cwd_settled = facts.cwd || non_blank_lines(head.text) >= kCwdSearchLines;
        if (head.whole || (cwd_settled && start)) {
            break;
        }
    }
    if (!start) {
        return facts;
    }
    for (std::uint64_t length = kFirstReadBytes;; length *= 2) {
        const Piece tail = TRY(tail_of(file, length));
        TRY(check_utf8(tail));
        // Found at the latest at the start line, once the tail is the whole file.
        if (const auto end = last_timestamp(tail.text); end || tail.whole) {
            const std::int64_t last = end.value_or(*start);
            facts.timing = SessionTiming{from_millis(*start), from_millis(last), last - *start};
            return facts;
        }
    }
}

Result<CanonicalFacts> read_canonical_facts(const std::filesystem::path& path) {
    const auto file = TRY(tessaroke::common::CompleteLinesFile::open(path));
    return facts_of(file);
}

// The session's timing, with the warnings of a file that cannot give one.
std::optional<SessionTiming> read_timing(std::string_view provider, const Result<CanonicalFacts>& facts) {
    if (!facts) {
        log(kDatabaseLog, "WARN", fmt::format("⚠ Failed to read file for timing extraction: {}", facts.error()));
        log(provider, "WARN",
            fmt::format("⚠ Could not extract session timing: {} - will save session without timing data",
                        facts.error()));
        return std::nullopt;
    }
    if (facts->empty) {  // no lines at all
        log(kDatabaseLog, "WARN", "⚠ No lines found in file for timing extraction");
        return std::nullopt;
    }
    return facts->timing;
}

struct GitValues {
    std::optional<std::string> branch;
    std::optional<std::string> first_commit;
    std::optional<std::string> latest_commit;
};

// What the transcript records: the branch, and the commit the session started from.
struct Recorded {
    const std::optional<std::string>& branch;
    const std::optional<std::string>& commit;
};

GitValues git_values(std::string_view provider, std::string_view session_id, const std::optional<std::string>& cwd,
                     bool is_historical, const Recorded& recorded) {
    const auto& recorded_branch = recorded.branch;
    if (is_historical) {
        // A session found again by the historical scan keeps the git state recorded when it ran;
        // today's HEAD says nothing about it.
        auto stored = database::get_session_git_fields(session_id);
        if (!stored) {
            log(provider, "DEBUG", fmt::format("New historical session {}, not capturing git state", session_id));
            return {recorded_branch, recorded.commit, recorded.commit};
        }
        log(provider, "DEBUG", fmt::format("Preserving existing git data for historical session {}", session_id));
        return {stored->git_branch ? std::move(stored->git_branch) : recorded_branch,
                stored->first_commit_hash ? std::move(stored->first_commit_hash) : recorded.commit,
                stored->latest_commit_hash ? std::move(stored->latest_commit_hash) : recorded.commit};
    }
    if (!cwd) {
        return {recorded_branch, recorded.commit, recorded.commit};
    }
    GitState state = read_git_state(*cwd);
    // The transcript knows which branch the session worked on and which commit it started
    // from; HEAD only says where the folder is now, which is the session's latest commit.
    return {recorded_branch ? recorded_branch : std::move(state.branch),
            recorded.commit ? recorded.commit : state.head_commit,
            state.head_commit ? std::move(state.head_commit) : recorded.commit};
}

// Links the session to `metadata`'s project, creating the project row when it is new; the
// project's id once the session is linked to it.
std::optional<std::string> link_to(std::string_view provider, std::string_view session_id,
                                   const project_metadata::ProjectMetadata& metadata) {
    auto project_id = database::insert_or_get_project(metadata.name, metadata.git_remote_url, metadata.path,
                                                      metadata.project_type);
    if (!project_id) {
        log(provider, "WARN", fmt::format("⚠ Failed to insert/get project: {}", project_id.error()));
        return std::nullopt;
    }
    // The stand-in projects are the provider's cache folders (see link_fallback_project).
    const auto cache = canonical_path::provider_folder(provider);
    const std::string stand_ins = cache ? tessaroke::common::lossy_utf8(cache->native()) + "/" : std::string();
    // The project and its name in one statement: both land, or neither.
    if (const auto linked = database::link_session_to_project(session_id, *project_id, metadata.name, stand_ins);
        !linked) {
        // The one statement sets the name too, so its failure is the name's as well.
        log(provider, "WARN", fmt::format("⚠ Failed to attach session to project: {}", linked.error()));
        log(provider, "WARN", fmt::format("⚠ Failed to update session project_name: {}", linked.error()));
        return std::nullopt;
    }
    log(provider, "DEBUG",
        fmt::format("📁 Session {} linked to project {} ({})", session_id, metadata.name, metadata.project_type));
    return std::move(*project_id);
}

// A session filed for want of a known folder belongs to the project its cache folder names. The
// folder's own path keys the project row: absolute, one per provider and name, and never a
// working folder that a real project could have.
void link_fallback_project(std::string_view provider, std::string_view session_id,
                           const std::filesystem::path& canonical_file) {
    const std::filesystem::path folder = canonical_file.parent_path();
    const auto cache = canonical_path::provider_folder(provider);
    // Only a project folder of this provider's cache names a project; a file kept anywhere else
    // keeps the project name it was given.
    if (!cache || folder.parent_path() != *cache) {
        return;
    }
    const std::string name = tessaroke::common::lossy_utf8(folder.filename().native());
    link_to(provider, session_id,
            {.name = name, .git_remote_url = std::nullopt,
             .path = tessaroke::common::lossy_utf8(folder.native()), .project_type = "generic"});
}

// Links the session to its working folder's project; false when none can be worked out. The
// project is noted in `linked`, when given, once the session is linked to it.
bool link_project(std::string_view provider, std::string_view session_id, const std::string& cwd,
                  LinkedProjects* linked) {
    const auto metadata = project_metadata::extract_project_metadata_or_name(cwd);
    if (!metadata) {
        log(provider, "DEBUG", fmt::format("⚠ Could not extract project metadata from {}: {}", cwd, metadata.error()));
        return false;
    }
    auto project_id = link_to(provider, session_id, *metadata);
    if (linked != nullptr && project_id) {
        // Refreshed just now: a refresh kept for it from an earlier link would be older.
        if (const auto touched = linked->touched.find(*project_id); touched != linked->touched.end()) {
            touched->second = tessaroke::common::now_millis();
        }
        linked->by_cwd.insert_or_assign(cwd, LinkedProjects::Project{.id = std::move(*project_id),
                                                                     .name = metadata->name,
                                                                     .type = metadata->project_type});
    }
    return true;
}

void remove_fallback_copy(const DetectedSession& session) {
    if (!session.without_fallback_copies) {
        canonical_path::remove_fallback_copy(session.provider, session.session_id, session.file_path);
    }
}

// A session whose canonical file moved (it named another working folder) leaves no copy at
// its old place; only a file in the provider's own cache is ever removed.
void remove_moved_copy(const DetectedSession& session, const std::string& old_path) {
    const std::filesystem::path old_file(old_path);
    const auto cache = canonical_path::provider_folder(session.provider);
    if (old_path.empty() || old_file == session.file_path || !cache) {
        return;
    }
    const auto folder = old_file.parent_path();
    if (folder != *cache && folder.parent_path() != *cache) {
        return;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(old_file, error)) ||
        std::filesystem::equivalent(old_file, session.file_path, error)) {
        return;
    }
    std::filesystem::remove(old_file, error);  // a failure leaves it; the next record tries again
}

// The log lines linking a session to a project writes, for a session inserted already linked.
void log_linked(std::string_view provider, std::string_view session_id, const LinkedProjects::Project& project) {
    log(kDatabaseLog, "DEBUG", fmt::format("↻ Updated project {} ({})", project.name, project.id));
    log(kDatabaseLog, "DEBUG", fmt::format("↻ Attached session {} to project {}", session_id, project.id));
    log(kDatabaseLog, "DEBUG",
        fmt::format("↻ Updated project_name for session {} to '{}'", session_id, project.name));
    log(provider, "DEBUG", fmt::format("📁 Session {} linked to project {} ({})", session_id, project.name, project.type));
}

// Refreshes the projects that sessions were inserted into already linked, as linking each of
// them would have; before the transaction they were linked in commits.
void touch_linked(LinkedProjects& linked) {
    for (const auto& [id, at] : linked.touched) {
        if (const auto touched = database::touch_project(id, at); !touched) {
            log(kDatabaseLog, "WARN", fmt::format("⚠ Failed to refresh project {}: {}", id, touched.error()));
        }
    }
    linked.touched.clear();
}


}  // namespace

Result<CanonicalFacts> canonical_facts(const canonical_sink::WrittenFile& written) {
    if (written.ends) {
        const KeptSource kept(*written.ends, written.size);
        auto facts = facts_of(kept);
        if (!kept.missed()) {
            return facts;
        }
    }
    return read_canonical_facts(written.path);
}

void set_recorded_times(session_info::SessionInfo& info) {
    if (!info.canonical_facts) {
        info.canonical_facts = read_canonical_facts(info.file_path);
    }
    const Result<CanonicalFacts>& facts = *info.canonical_facts;
    const std::optional<SessionTiming> timing = facts ? facts->timing : std::nullopt;
    info.session_start_time = timing ? std::optional(timing->start) : std::nullopt;
    info.session_end_time = timing ? std::optional(timing->end) : std::nullopt;
    info.duration_ms = timing ? std::optional(timing->duration_ms) : std::nullopt;
}

std::optional<SessionTiming> extract_session_timing(std::string_view content) {
    // Only the lines up to the first and from the last timestamp are looked at, so a long
    // transcript costs little more than reading it.
    const std::optional<std::int64_t> start = first_timestamp(content);
    if (!start) {
        return std::nullopt;
    }
    const std::int64_t end = last_timestamp(content).value_or(*start);  // found at the latest at the start line
    return SessionTiming{from_millis(*start), from_millis(end), end - *start};
}

GitState read_git_state(const std::string& cwd) {
    git::ensure_init();
    GitState state;
    git_repository* raw_repository = nullptr;
    // The working folder may be anywhere inside the working tree, not only at its top.
    if (git_repository_open_ext(&raw_repository, cwd.c_str(), 0, nullptr) != 0) {
        return state;
    }
    const git::Repository repository(raw_repository);

    // Branch and commit are looked up independently: one failing leaves the other.
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repository.get()) == 0) {
        const git::Reference head(raw_head);
        const char* shorthand = git_reference_shorthand(head.get());
        if (shorthand != nullptr && tessaroke::common::is_valid_utf8(shorthand)) {
            state.branch = shorthand;
        }
    }
    raw_head = nullptr;
    if (git_repository_head(&raw_head, repository.get()) == 0) {
        const git::Reference head(raw_head);
        if (const git_oid* target = git_reference_target(head.get()); target != nullptr) {
            char hex[GIT_OID_HEXSZ + 1];
            git_oid_tostr(hex, sizeof hex, target);
            state.head_commit = hex;
        }
    }
    return state;
}

Result<void> insert_session_immediately(const DetectedSession& session) {
    const std::string file_name = file_name_of(session.file_path);
    // Opened once: the working folder and the timing both come from the same size of the file.
    // Whole lines only: the watcher may be appending to the file right now.
    const Result<CanonicalFacts> facts =
        session.facts != nullptr ? *session.facts : read_canonical_facts(session.file_path);
    std::optional<std::string> cwd;
    if (facts) {
        cwd = facts->cwd;
    }
    // A historical session's recorded git values are looked up only once its row turns out to
    // be there already; a new one records none but the transcript's branch.
    GitValues git = session.is_historical
                        ? GitValues{session.git_branch, session.git_commit, session.git_commit}
                        : git_values(session.provider, session.session_id, cwd, false,
                                     {session.git_branch, session.git_commit});
    const std::optional<SessionTiming> timing = read_timing(session.provider, facts);

    std::optional<system_clock::time_point> start;
    std::optional<system_clock::time_point> end;
    std::optional<std::int64_t> duration_ms;
    if (timing) {
        start = timing->start;
        end = timing->end;
        duration_ms = timing->duration_ms;
    }
    const std::string path_text = tessaroke::common::lossy_utf8(session.file_path.native());
    const auto size = static_cast<std::int64_t>(session.file_size);

    // A folder whose project this batch has linked a session to already: the row goes in linked.
    const LinkedProjects::Project* known = nullptr;
    if (session.linked != nullptr && cwd) {
        if (const auto found = session.linked->by_cwd.find(*cwd); found != session.linked->by_cwd.end()) {
            known = &found->second;
        }
    }
    const auto inserted = database::insert_session({.provider = session.provider,
                                                    .project_name = known ? std::string_view(known->name)
                                                                          : session.project_name,
                                                    .session_id = session.session_id,
                                                    .file_name = file_name,
                                                    .file_path = path_text,
                                                    .file_size = size,
                                                    .file_hash = session.file_hash,
                                                    .session_start_time = start,
                                                    .session_end_time = end,
                                                    .duration_ms = duration_ms,
                                                    .cwd = cwd,
                                                    .git_branch = git.branch,
                                                    .first_commit_hash = git.first_commit,
                                                    .latest_commit_hash = git.latest_commit,
                                                    .source_signature = session.source_signature,
                                                    .source_project = session.source_project,
                                                    .project_id = known ? std::optional<std::string_view>(known->id)
                                                                        : std::nullopt});
    const bool already_there = !inserted && inserted.error().find("UNIQUE constraint") != std::string::npos;
    if (session.is_historical && !already_there) {
        log(session.provider, "DEBUG", fmt::format("New historical session {}, not capturing git state", session.session_id));
    }
    if (inserted) {
        const std::string timing_text =
            timing ? fmt::format(" | Start: {}, End: {}, Duration: {}ms", clock_time(timing->start),
                                 clock_time(timing->end), timing->duration_ms)
                   : std::string(" | No timing data extracted");
        std::string saved = fmt::format("💾 Session {} saved to local database{}", session.session_id, timing_text);
        if (session.saved_line != nullptr) {
            *session.saved_line = std::move(saved);
        } else {
            log(session.provider, "INFO", saved);
        }
    } else if (already_there) {
        log(session.provider, "DEBUG", fmt::format("Session {} already exists, updating instead", session.session_id));
        if (session.is_historical) {
            git = git_values(session.provider, session.session_id, cwd, true, {session.git_branch, session.git_commit});
        }
        const auto before = database::get_session_place(session.session_id);
        const auto updated = database::update_session({.session_id = session.session_id,
                                      .provider = session.provider,
                                      .file_name = file_name,
                                      .file_path = path_text,
                                      .file_size = size,
                                      .file_hash = session.file_hash,
                                      .session_start_time = start,
                                      .session_end_time = end,
                                      .cwd = cwd,
                                      .git_branch = git.branch,
                                      .first_commit_hash = git.first_commit,
                                      .latest_commit_hash = git.latest_commit,
                                      .source_signature = session.source_signature,
                                      .source_project = session.source_project});
        if (!updated) {
            log(session.provider, "WARN", fmt::format("⚠ {}", updated.error()));
            return fail(updated.error());
        }
        log(session.provider, "DEBUG", fmt::format("↻ Session {} updated in database", session.session_id));
        if (before && *before) {
            remove_moved_copy(session, (*before)->file_path);
        }
    } else {
        return fail(inserted.error());
    }

    if (known && inserted) {
        log_linked(session.provider, session.session_id, *known);
        session.linked->touched.insert_or_assign(known->id, tessaroke::common::now_millis());
        remove_fallback_copy(session);
    } else if (cwd && link_project(session.provider, session.session_id, *cwd, session.linked)) {
        // The session named its folder: the copy it left under a stand-in project goes.
        remove_fallback_copy(session);
    } else {
        link_fallback_project(session.provider, session.session_id, session.file_path);
    }
    return {};
}

RecordedSessions record_historical_sessions(
    std::string_view provider, const std::vector<session_info::SessionInfo>& sessions,
    const std::function<void(std::uint64_t index)>& before_each,
    const std::function<void(const session_info::SessionInfo&, const std::string& error)>& refused) {
    RecordedSessions outcome;
    // The few project folders of thousands of sessions are probed once each.
    project_metadata::ScanCache projects;
    const project_metadata::UsingScanCache probing(projects);
    const auto refuse = [&](const session_info::SessionInfo& session, std::string error) {
        refused(session, error);
        if (outcome.unrecorded++ == 0) {
            outcome.first_error = std::move(error);
        }
    };
    std::optional<database::Batch> batch;
    LinkedProjects linked;
    // Looked at once rather than once per session: the scan that found these sessions has
    // written all it writes there, and a copy left there by an older one is seen.
    const bool without_fallback_copies = [&] {
        const auto folder = canonical_path::fallback_folder(provider);
        std::error_code error;
        return folder && std::filesystem::symlink_status(*folder, error).type() == std::filesystem::file_type::not_found;
    }();
    // The log lines of a batch's sessions are written together once it commits.
    std::optional<logging::LineBatch> lines;
    std::size_t in_batch = 0;
    std::vector<std::size_t> batched;  // recorded in the open batch: counted once it commits
    std::vector<std::string> saved_lines;  // of the sessions batched that were inserted
    auto batch_started = std::chrono::steady_clock::now();
    const auto commit_batch = [&] {
        if (!batch) {
            return;
        }
        touch_linked(linked);
        auto committed = batch->commit();
        batch.reset();
        // What the batch linked is gone with it when it did not commit; nothing carries over.
        linked.by_cwd.clear();
        for (const std::size_t i : batched) {
            if (committed) {
                ++outcome.inserted;
            } else {
                refuse(sessions[i], committed.error());
            }
        }
        if (committed) {
            for (const std::string& line : saved_lines) {
                if (!line.empty()) {
                    log(provider, "INFO", line);
                }
            }
        }
        batched.clear();
        saved_lines.clear();
        in_batch = 0;
        lines.reset();
    };
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const session_info::SessionInfo& session = sessions[i];
        before_each(i);
        if (session.recorded) {
            // Its row is already as it would be written, or but for a signature to refresh; one
            // left unrefreshed costs the next scan a read of the source, nothing more.
            if (session.signature_refreshed && session.source_signature) {
                if (auto refreshed = database::set_source_signature(provider, session.session_id, *session.source_signature);
                    !refreshed) {
                    log(provider, "DEBUG",
                        fmt::format("Source signature of session {} not refreshed: {}", session.session_id, refreshed.error()));
                }
            }
            ++outcome.inserted;
            continue;
        }
        if (!lines) {
            lines.emplace();
        }
        if (!batch) {
            // No session can be written without the write lock the batch failed to get. Another
            // program holding it is waited for once (the busy timeout), not once per session:
            // the rest are refused at once, with the reason.
            auto opened = database::Batch::open();
            if (!opened) {
                const std::string error = database::is_locked_error(opened.error())
                                              ? database::locked_error_text(opened.error())
                                              : opened.error();
                refuse(session, error);
                for (std::size_t rest = i + 1; rest < sessions.size(); ++rest) {
                    before_each(rest);
                    if (sessions[rest].recorded) {
                        ++outcome.inserted;
                    } else {
                        refuse(sessions[rest], error);
                    }
                }
                lines.reset();
                break;
            }
            batch.emplace(std::move(*opened));
            batch_started = std::chrono::steady_clock::now();
        }
        std::string saved_line;
        auto recorded = insert_session_immediately({
            .provider = provider,
            .project_name = session.project_name,
            .session_id = session.session_id,
            .file_path = session.file_path,
            .file_size = session.file_size,
            .is_historical = true,
            .git_branch = session.git_branch,
            .git_commit = session.git_commit,
            .facts = session.canonical_facts ? &*session.canonical_facts : nullptr,
            .source_signature = session.source_signature,
            .source_project = session.source_signature ? std::optional(session.project_name) : std::nullopt,
            .saved_line = &saved_line,
            .linked = &linked,
            .without_fallback_copies = without_fallback_copies,
        });
        if (recorded) {
            batched.push_back(i);
            saved_lines.push_back(std::move(saved_line));
        } else {
            refuse(session, std::move(recorded.error()));
        }
        if (++in_batch >= kBatchSessions || std::chrono::steady_clock::now() - batch_started >= kBatchTime) {
            commit_batch();
        }
    }
    commit_batch();
    return outcome;
}

}  // namespace tessaroke::providers::common::db_helpers
