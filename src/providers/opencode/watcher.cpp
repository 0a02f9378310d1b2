#include "providers/opencode/watcher.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.h"
#include "common/time.h"
#include "common/utf8.h"
#include "config/provider_config.h"
#include "providers/canonical/message.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/path_filter.h"
#include "providers/common/rescan.h"
#include "providers/opencode/scanner.h"
#include "providers/opencode/converter.h"
#include "providers/opencode/database.h"
#include "providers/opencode/scan_projects.h"

namespace tessaroke::providers::opencode::watcher {
namespace {

using Path = std::filesystem::path;
using SteadyTime = std::chrono::steady_clock::time_point;
namespace path_filter = providers::common::path_filter;
namespace sink = providers::common::canonical_sink;

constexpr std::string_view kProvider = "opencode";
constexpr auto kReceiveTimeout = std::chrono::milliseconds(500);
// How often the tree is looked at when it cannot be watched (past the system's watch limit).
constexpr auto kPollInterval = std::chrono::seconds(2);
constexpr auto kRecheckDelay = std::chrono::milliseconds(200);
// While writes go on, rows edited in place are looked for at least this often.
constexpr auto kVerifyAtMost = std::chrono::seconds(1);

void log_line(std::string_view level, std::string_view message) { sink::log_line(kProvider, level, message); }

struct Pending {
    SteadyTime first_change{};  // the first change since the last rebuild
    SteadyTime last_change{};
    bool pending = false;
    std::string last_error;  // the failure already logged for this session
    // Whether a row the last conversion read may have changed since (or it is not known), so
    // that appending the rows added after it would not do.
    bool whole = false;
    // Tries in a row that met a record file that did not read. One still unreadable after a
    // few quiet times is no rewrite but a broken file: the rest of the session is written then.
    int torn_tries = 0;
};

constexpr int kTornTries = 10;

using Checkpoint = scanner::Checkpoint;

// Whether two facts name the same file (a store replaced by another gets a new inode).
bool same_file(const tessaroke::common::FileFacts& a, const std::optional<tessaroke::common::FileFacts>& b) {
    return b && a.device == b->device && a.inode == b->inode;
}

using Signatures = std::map<std::string, parser::SessionSignature>;

// What the processing thread owns.
class Processor {
public:
    Processor(parser::OpenCodeParser reader, std::optional<std::set<std::string>> watched, events::bus::EventBus bus,
              Timing timing)
        : reader_(std::move(reader)),
          watched_(std::move(watched)),
          bus_(std::move(bus)),
          timing_(std::move(timing)),
          uses_database_(reader_.has_database()),
          started_(common::rescan::watch_start()) {
        if (uses_database_) {
            set_initial_mark();
        }
    }

    bool uses_database() const { return uses_database_; }

    // What the start-up pass converted: a later change of one of those sessions appends the
    // rows added since, when its rows and canonical file are as the pass left them. A session
    // converted here already keeps its own.
    void adopt(scanner::StartUpConversions& left) {
        for (auto& [session_id, checkpoint] : left.take()) {
            checkpoints_.try_emplace(std::move(session_id), std::move(*checkpoint));
        }
    }

    void on_change(const common::watcher_core::Change& change) {
        if (change.is_directory) {
            return;
        }
        if (uses_database_) {
            if (change.path.parent_path() == reader_.data_folder() && is_database_file(change.path)) {
                database_changed();
            }
            return;
        }
        if (auto event = map_tree_path(change.path)) {
            mark(event->session_id, true, timing_.now());
        }
    }

    // Notifications were lost below `root`, or it was just made with files in it: the database
    // is looked at whole; of the file tree, every file changed since the start is a change.
    void on_rescan(const Path& root) {
        if (uses_database_) {
            database_changed();
            return;
        }
        common::rescan::visit_files_modified_since(root, started_, [this](const Path& path) {
            on_change(common::watcher_core::Change{path, true, false});
        });
    }

    void on_pass_end() {
        const SteadyTime now = timing_.now();
        const bool rebuild_due = std::ranges::any_of(pending_, [&](const auto& item) { return is_due(item.second, now); });
        // A rebuild trusts what the last look at every row found, so that look comes first.
        if (verify_at_ && (rebuild_due || std::chrono::steady_clock::now() >= *verify_at_)) {
            verify_database();
        }
        for (auto& [session_id, entry] : pending_) {
            if (is_due(entry, now)) {
                entry.pending = false;
                rebuild(session_id, entry);
            }
        }
    }

    // The next moment on_pass_end has work: a look at every row, or a quiet time ending.
    std::optional<std::chrono::steady_clock::time_point> next_due() const {
        std::optional<std::chrono::steady_clock::time_point> due = verify_at_;
        const auto real_now = std::chrono::steady_clock::now();
        const SteadyTime now = timing_.now();
        for (const auto& [session_id, entry] : pending_) {
            if (entry.pending) {
                const auto at = real_now + (due_at(entry) - now);
                due = due ? std::min(*due, at) : at;
            }
        }
        return due;
    }

private:
    // When a pending session's rebuild is due: at the end of its quiet time, or, while changes
    // keep coming, the max wait after the first of them.
    SteadyTime due_at(const Pending& entry) const {
        return std::min(entry.last_change + timing_.quiet, entry.first_change + timing_.max_wait);
    }
    bool is_due(const Pending& entry, SteadyTime now) const { return entry.pending && now >= due_at(entry); }

    static bool is_database_file(const Path& path) {
        const std::string name = path.filename().string();
        return name == "opencode.db" || name == "opencode.db-wal";
    }

    // A write of the store: rows above the high-water mark are marked at once; rows edited in
    // place or removed show only to a look at every row, which follows a moment later (also
    // because the write-ahead log is written before its commit is marked in the shared index,
    // which gives no notification: a row may be invisible when its write is noticed).
    void database_changed() {
        last_notified_ = timing_.now();
        look_again_ = true;
        const auto now = std::chrono::steady_clock::now();
        if (!unverified_since_) {
            unverified_since_ = now;
        }
        verify_at_ = std::min(now + kRecheckDelay, *unverified_since_ + kVerifyAtMost);
        poll_new_rows();
    }

    // A connection of its own for each look: one kept open would also have to follow the file
    // being replaced and OpenCode starting or stopping.
    Result<parser::OpenCodeDatabase> store() const { return parser::OpenCodeDatabase::open(reader_.database()); }

    void set_initial_mark() {
        // Changes made before the start are the historical scan's.
        auto db = store();
        if (!db) {
            return;
        }
        if (auto state = db->state({})) {
            high_water_ = state->high_water;
            verified_ = std::move(state->signatures);
        }
    }

    // Rows with a rowid above the high-water mark. Without a mark (or a rowid) every row is
    // looked at instead.
    void poll_new_rows() {
        auto db = store();
        auto fresh = db && high_water_ ? db->rows_above(*high_water_) : Result<parser::NewRows>(fail(""));
        if (!fresh) {
            verify_database();
            return;
        }
        high_water_ = fresh->high_water;
        // Whether rows the last conversion read changed too is the next look's to tell: one
        // always comes before a rebuild.
        std::map<std::string, bool> changed;  // session -> whether to convert it whole
        for (const auto& row : fresh->rows) {
            changed.emplace(row.session_id, false);
        }
        mark_changed(changed);
    }

    void mark_changed(const std::map<std::string, bool>& changed) {
        for (const auto& [session_id, whole] : changed) {
            if (is_watched(session_id)) {
                mark(session_id, whole, last_notified_);
            }
        }
    }

    // Every row, by its signature, so that no clock is trusted: a session whose rows differ
    // from what its last conversion read (or, not converted here, from what the last look
    // found) changed. It is converted whole unless every row that conversion read is still as
    // it was, in which case only rows were added after them.
    void verify_database() {
        verify_at_.reset();
        unverified_since_.reset();
        // The log is synced before its commit is marked, which gives no notification: a commit
        // slow to sync (a busy disk) may still be invisible to the look after its last write,
        // so the first look after notifications is followed by one more a moment later.
        if (std::exchange(look_again_, false)) {
            verify_at_ = std::chrono::steady_clock::now() + kVerifyAtMost;
        }
        const auto failed = [&](const std::string& error) {
            log_failure_once(db_error_, error);
            // Nothing vouches for an append now.
            for (auto& [session_id, entry] : pending_) {
                entry.whole = entry.whole || entry.pending;
            }
        };
        auto db = store();
        if (!db) {
            return failed(db.error());
        }
        std::map<std::string, parser::ReadUpTo> read;
        for (const auto& [session_id, checkpoint] : checkpoints_) {
            read.emplace(session_id, parser::ReadUpTo{checkpoint.continuation.last_message_id,
                                                      checkpoint.continuation.last_part_id});
        }
        auto state = db->state(read);
        if (!state) {
            return failed(state.error());
        }
        db_error_.clear();
        std::set<std::string> sessions;
        // Without an earlier look (the store could not be read at the start) this one is the
        // baseline.
        const Signatures& before = verified_ ? *verified_ : state->signatures;
        for (const Signatures* signatures : {&before, static_cast<const Signatures*>(&state->signatures)}) {
            for (const auto& [session_id, signature] : *signatures) {
                sessions.insert(session_id);
            }
        }
        for (const auto& [session_id, checkpoint] : checkpoints_) {
            sessions.insert(session_id);
        }
        const auto signature_of = [](const Signatures& signatures, const std::string& session_id) {
            const auto found = signatures.find(session_id);
            return found == signatures.end() ? parser::SessionSignature{} : found->second;
        };
        std::map<std::string, bool> changed;  // session -> whether to convert it whole
        for (const auto& session_id : sessions) {
            const parser::SessionSignature now = signature_of(state->signatures, session_id);
            if (const auto checkpoint = checkpoints_.find(session_id); checkpoint != checkpoints_.end()) {
                const std::uint64_t converted = checkpoint->second.continuation.signature;
                if (now.all != converted) {
                    changed.emplace(session_id, now.read != converted);
                }
            } else if (now.all != signature_of(before, session_id).all) {
                changed.emplace(session_id, true);
            }
        }
        if (!high_water_) {
            high_water_.emplace();
        }
        high_water_->raise_to(state->high_water);
        verified_ = std::move(state->signatures);
        mark_changed(changed);
    }

    void log_failure_once(std::string& last, const std::string& error) {
        if (last != error) {
            log_line("ERROR", fmt::format("OpenCode database error: {}", error));
            last = error;
        }
    }

    // The session of a changed file of the tree, by its place: session/<project>/<session>.json,
    // message/<session>/<message>.json or part/<message>/<part>.json.
    std::optional<SessionChangeEvent> map_tree_path(const Path& path) const {
        if (path_filter::has_hidden_name(path) || !path_filter::has_extension(path, "json")) {
            return std::nullopt;
        }
        const auto below = path_filter::components_below(path, reader_.storage());
        if (!below || below->empty()) {
            return std::nullopt;
        }
        const std::string kind = below->front().string();
        std::optional<std::string> session_id;
        if ((kind == "session" || kind == "message") && below->size() == 3) {
            session_id = kind == "session" ? path_filter::stem(path) : std::optional((*below)[1].string());
        } else if (kind == "part" && below->size() == 3) {
            session_id = reader_.get_session_for_part(path);
        }
        if (!session_id || !tessaroke::common::is_valid_utf8(*session_id)) {
            return std::nullopt;
        }
        const auto project_id = kind == "session" ? std::optional((*below)[1].string())
                                                  : reader_.find_project_of_session(*session_id);
        if (!project_id || !is_watched(*session_id)) {
            return std::nullopt;
        }
        return SessionChangeEvent{*session_id, *project_id, {path}};
    }

    bool is_watched(const std::string& session_id) const {
        if (!watched_) {
            return true;
        }
        auto session = reader_.load_session(session_id);
        return session && is_watched(*session);
    }

    // Every change of a session is filtered alike, by the session's project.
    bool is_watched(const parser::OpenCodeSession& session) const {
        if (!watched_) {
            return true;
        }
        auto project = reader_.load_project(session);
        return project && watched_->contains(parser::project_name_of(*project, session.directory));
    }

    // `whole`: whether rows already converted may have changed, which rules out an append.
    // `when`: the time of the change.
    void mark(const std::string& session_id, bool whole, SteadyTime when) {
        Pending& entry = pending_[session_id];
        entry.first_change = entry.pending ? std::min(entry.first_change, when) : when;
        entry.last_change = std::max(entry.pending ? entry.last_change : SteadyTime{}, when);
        entry.pending = true;
        entry.whole = entry.whole || whole;
    }

    // A failure stays pending and is tried again a quiet time later, and so on until it
    // succeeds: what fails may mend without the session changing (its project file, the cache
    // folder). Each distinct failure is logged once, since the same one met at every try would
    // fill the log. A transcript written but not announced stays pending too, so its consumers
    // hear of it later.
    void rebuild(const std::string& session_id, Pending& entry) {
        const bool whole = std::exchange(entry.whole, false);
        auto done = convert_and_write(session_id, whole, entry.torn_tries >= kTornTries, entry.torn_tries);
        if (!done) {
            if (done.error() != entry.last_error) {
                log_line("ERROR", fmt::format("Failed to aggregate session {}: {}", session_id, done.error()));
            }
            entry.last_error = done.error();
            // What changed still has to be converted, whole, at the next try.
            entry.whole = true;
            entry.pending = true;
            entry.first_change = entry.last_change = timing_.now();
            return;
        }
        entry.last_error.clear();
        if (!*done) {
            entry.pending = true;
            entry.first_change = entry.last_change = timing_.now();
        }
    }

    // Appends the lines of rows added since the last conversion when only such rows changed
    // and the canonical file is still as it was left; whether it did. Anything else is left to
    // the whole conversion, which writes what this would have.
    Result<std::optional<sink::FileChangeEvent>> append_added(const std::string& session_id, bool whole) {
        const auto found = checkpoints_.find(session_id);
        if (found == checkpoints_.end()) {
            return std::nullopt;
        }
        Checkpoint& checkpoint = found->second;
        if (!uses_database_ || whole ||
            !same_file(checkpoint.store, tessaroke::common::file_facts(reader_.database())) ||
            tessaroke::common::file_facts(checkpoint.canonical) != checkpoint.written) {
            return std::nullopt;
        }
        auto db = store();
        if (!db) {
            return std::nullopt;
        }
        auto session = TRY(reader_.parse_appended(session_id, checkpoint.continuation, *db));
        if (!session) {
            return std::nullopt;
        }
        // The ids go on from the checkpoint's own; whatever stops the append below, the whole
        // conversion that follows replaces them.
        auto lines = converter::convert_opencode_entries_to_canonical(std::move(session->lines), checkpoint.ids);
        if (!lines) {
            return std::nullopt;  // the whole conversion names the line
        }
        std::string bytes;
        if (!lines->empty()) {
            bytes = (checkpoint.written.size > 0 ? "\n" : "") + *lines;
        }
        tessaroke::common::FileFacts written = checkpoint.written;
        if (!bytes.empty()) {
            auto appended = tessaroke::common::append_if_unchanged(checkpoint.canonical, checkpoint.written, bytes);
            if (!appended || !*appended) {
                return std::nullopt;  // written whole instead, which also says why it fails
            }
            written = **appended;
        }
        checkpoint.continuation = std::move(*session->continuation);
        checkpoint.written = written;
        log_line("INFO", fmt::format("📝 Aggregated session {} → {} ({} bytes appended, project: {})", session_id,
                                     checkpoint.canonical.string(), bytes.size(), session->project_name));
        return sink::FileChangeEvent{session_id, session->project_name, checkpoint.canonical, written.size};
    }

    // Whether the change was published.
    Result<bool> convert_and_write(const std::string& session_id, bool whole, bool take_unreadable, int& torn_tries) {
        sink::FileChangeEvent change;
        {
            const auto writing = sink::lock_session_writes(kProvider, session_id);
            if (auto appended = TRY(append_added(session_id, whole))) {
                return sink::publish_session_updated(bus_, kProvider, *appended);
            }
            checkpoints_.erase(session_id);
            const auto store = tessaroke::common::file_facts(reader_.database());
            // Each line goes to the file as it is made: a session is never held whole.
            converter::UniqueIds ids;
            converter::CanonicalStream out(session_id, ids);
            std::optional<std::string> out_failure;
            auto session = reader_.parse_session(session_id, [&](parser::OpenCodeJsonLEntry line) -> Result<void> {
                auto added = out.add(std::move(line));
                if (!added) {
                    out_failure = added.error();
                }
                return added;
            });
            if (out_failure) {
                return fail(*out_failure);
            }
            if (!session) {
                return fail(fmt::format("Failed to parse OpenCode session {}: {}", session_id, session.error()));
            }
            torn_tries = session->unreadable > 0 ? torn_tries + 1 : 0;
            if (session->unreadable > 0 && !take_unreadable) {
                // A file OpenCode is rewriting in place: the transcript written last stays, in its
                // folder, until the file reads, which a later try finds.
                return fail(fmt::format("OpenCode session {} has {} record file(s) being written", session_id,
                                        session->unreadable));
            }
            const auto written = TRY(out.commit(session->cwd));
            const auto& path = written.path;
            // Vouched for only when the file is what was written and the store the one read.
            const auto facts = tessaroke::common::file_facts(path);
            if (session->continuation && store && facts && facts->size == written.size &&
                same_file(*store, tessaroke::common::file_facts(reader_.database()))) {
                checkpoints_.insert_or_assign(session_id, Checkpoint{std::move(*session->continuation), std::move(ids),
                                                                     path, *facts, *store});
            }
            log_line("INFO", fmt::format("📝 Aggregated session {} → {} ({} bytes, project: {})", session_id,
                                         path.string(), written.size, session->project_name));
            change = {session_id, session->project_name, path, sink::file_size_or_zero(path)};
        }
        return sink::publish_session_updated(bus_, kProvider, change);
    }

    const parser::OpenCodeParser reader_;
    const std::optional<std::set<std::string>> watched_;  // none: every project, later ones too
    const events::bus::EventBus bus_;
    const Timing timing_;
    const bool uses_database_;
    const std::filesystem::file_time_type started_;
    std::unordered_map<std::string, Pending> pending_;
    std::unordered_map<std::string, Checkpoint> checkpoints_;
    std::string db_error_;
    std::optional<parser::HighWater> high_water_;
    std::optional<Signatures> verified_;  // what the last look at every row found
    SteadyTime last_notified_{};  // on the processor's clock
    std::optional<std::chrono::steady_clock::time_point> verify_at_;
    std::optional<std::chrono::steady_clock::time_point> unverified_since_;
    bool look_again_ = false;
};

Result<std::unique_ptr<common::watcher_core::WatcherCore>> make_core(
    const std::shared_ptr<upload_queue::UploadQueue>& upload_queue, bool database, const Path& data_folder,
    std::optional<std::chrono::milliseconds> poll_interval) {
    common::watcher_core::SourceOptions options;
    options.poll_interval = poll_interval;
    if (database) {
        options.filter = [data_folder](const Path& path) {
            const std::string name = path.filename().string();
            return path.parent_path() == data_folder && (name == "opencode.db" || name == "opencode.db-wal");
        };
    } else {
        options.filter = fswatch::extension_is(".json");
    }
    common::watcher_core::Texts texts{std::string(kProvider), "🛑 Stopping OpenCode file monitoring",
                                      "🛑 OpenCode file monitoring stopped"};
    texts.error_label = "OpenCode file watcher";
    return common::watcher_core::WatcherCore::create(std::move(texts), upload_queue, std::move(options));
}

Result<std::optional<std::set<std::string>>> choose_projects(const config::ProviderConfig& config,
                                                             const parser::OpenCodeParser& reader,
                                                             std::vector<std::string>& names) {
    if (config.project_selection == "ALL") {
        names = TRY(OpenCodeWatcher::discover_all_projects(reader));
        return std::nullopt;
    }
    const auto known_list = OpenCodeWatcher::discover_all_projects(reader).value_or(std::vector<std::string>{});
    const std::set<std::string> known(known_list.begin(), known_list.end());
    std::set<std::string> watched;
    for (const auto& name : config.selected_projects) {
        if (known.contains(name) && watched.insert(name).second) {
            names.push_back(name);
        }
    }
    if (watched.empty()) {
        return fail("No valid projects selected for watching");
    }
    return watched;
}

}  // namespace

Result<std::unique_ptr<OpenCodeWatcher>> OpenCodeWatcher::create(const std::vector<std::string>& project_names,
                                                                 std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                                 events::bus::EventBus event_bus, Timing timing) {
    (void)project_names;  // what is followed comes from the provider configuration
    const auto setup = TRY(common::watcher_core::starting(kProvider, "OpenCode"));
    const auto data_folder = find_data_folder(setup.config.home_directory);
    if (!data_folder) {
        return fail(fmt::format("OpenCode storage directory does not exist: {}", (setup.home / "storage").string()));
    }
    parser::OpenCodeParser reader(*data_folder);
    std::vector<std::string> names;
    auto watched = TRY(choose_projects(setup.config, reader, names));
    log_line("INFO", fmt::format("📁 Monitoring {} OpenCode projects: {}", names.size(), fmt::join(names, ", ")));

    const bool database = reader.has_database();
    auto core = TRY(make_core(upload_queue, database, *data_folder, std::nullopt));
    if (database) {
        // The main file and its write-ahead log, which holds every write until a checkpoint.
        TRY(core->watch(*data_folder, fswatch::Recursion::NonRecursive));
        log_line("INFO", fmt::format("📂 Watching OpenCode database: {}", reader.database().string()));
    } else {
        if (auto watched_tree = core->watch(reader.storage(), fswatch::Recursion::Recursive); !watched_tree) {
            log_line("WARN", fmt::format("⚠ Polling OpenCode storage every 2 s: {}", watched_tree.error()));
            core = TRY(make_core(upload_queue, database, *data_folder, kPollInterval));
            TRY(core->watch(reader.storage(), fswatch::Recursion::Recursive));
        }
        log_line("INFO", fmt::format("📂 Watching OpenCode storage: {}", reader.storage().string()));
    }

    auto processor =
        std::make_shared<Processor>(std::move(reader), std::move(watched), std::move(event_bus), std::move(timing));
    TRY(core->start(common::watcher_core::handing_over_hooks<scanner::StartUpConversions>(
        kProvider, setup, scanner::scan_sessions_filtered, processor, kReceiveTimeout)));
    return std::unique_ptr<OpenCodeWatcher>(new OpenCodeWatcher(std::move(core)));
}

Result<std::vector<std::string>> OpenCodeWatcher::discover_all_projects(const parser::OpenCodeParser& reader) {
    auto projects = reader.get_all_projects();
    if (!projects) {
        return fail(fmt::format("Failed to discover projects: {}", projects.error()));
    }
    std::vector<std::string> names;
    for (const auto& project : *projects) {
        if (!parser::is_outside_git(project)) {
            names.push_back(parser::project_name_of(project, std::nullopt));
            continue;
        }
        std::set<std::string> seen;
        for (const auto& session : reader.get_sessions_for_project(project.id).value_or(std::vector<parser::OpenCodeSession>{})) {
            std::string name = parser::project_name_of(project, session.directory);
            if (seen.insert(name).second) {
                names.push_back(std::move(name));
            }
        }
    }
    return names;
}

}  // namespace tessaroke::providers::opencode::watcher
