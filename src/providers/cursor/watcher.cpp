#include "providers/cursor/watcher.h"

#include <array>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/allocator.h"
#include "common/files.h"
#include "common/time.h"
#include "config/provider_config.h"
#include "database/connection.h"
#include "logging/logging.h"
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/path_filter.h"
#include "providers/common/session_cache.h"
#include "providers/cursor/db.h"
#include "providers/cursor/discovery.h"
#include "providers/cursor/scanner.h"
#include "sqlite/transaction.h"

namespace tessaroke::providers::cursor::watcher {
namespace {

using Path = std::filesystem::path;
namespace sink = providers::common::canonical_sink;

constexpr std::string_view kProvider = "cursor";
constexpr std::string_view kTarget = "tessaroke::providers::cursor::watcher";
// Commits arrive through the channel at once; the timeout only paces the 5 s poll and noticing a
// stop, and waking ten times a second cost most of the idle process's processor time.
constexpr auto kReceiveTimeout = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::seconds(5);
constexpr std::int64_t kActiveWindowMillis = 3'600'000;
constexpr std::size_t kTrimAfterBytes = 1u << 20;

// Which chats the poll looks at: those whose rows were written in the last hour. The open
// sessions (no end time) cannot be asked for: every Cursor session is recorded with an end time,
// the last time its turns give, so such a statement would find none.
constexpr std::string_view kActiveSessionsSql =
    "SELECT session_id, file_path\n"
    "                 FROM agent_sessions\n"
    "                 WHERE provider = 'cursor'\n"
    "                 AND uploaded_at >= ?\n"
    "                 ORDER BY uploaded_at DESC\n"
    "                 LIMIT 50";

// A commit lands in store.db-wal, a checkpoint in store.db; -shm changes on every read.
bool is_store_file(const Path& path) {
    const auto name = path.filename();
    return name == "store.db" || name == "store.db-wal";
}

// What the poll keeps per session: one connection, so that data_version readings compare.
struct PolledChat {
    Path folder;  // empty: the chat was not found
    std::optional<db::Connection> connection;
    bool live = false;  // opened while the WAL was there
    std::int64_t data_version = 0;
};

// Whether the bytes handed over, in order, are exactly those of the file `path` names; read in
// pieces as they come, so neither is ever held whole.
class SameBytes {
public:
    explicit SameBytes(const Path& path) {
        if (auto opened = tessaroke::common::open_regular_file(path)) {
            size_ = static_cast<std::uint64_t>(opened->info.st_size);
            fd_ = std::move(opened->fd);
        } else if (common::path_filter::exists(path)) {
            error_ = opened.error();  // a file there that cannot be read: nothing to compare with
        }
    }
    void see(std::string_view bytes) {
        if (!same_ || !fd_ || offset_ + bytes.size() > size_) {
            same_ = false;
            return;
        }
        buffer_.resize(bytes.size());
        const auto got = tessaroke::common::pread(fd_.get(), buffer_, offset_);
        if (!got) {
            error_ = got.error().text();
        }
        same_ = got && *got == bytes.size() && buffer_ == bytes;
        offset_ += bytes.size();
    }
    bool all() const { return same_ && static_cast<bool>(fd_) && offset_ == size_; }
    // Why the file there could not be compared; nothing when it could, or when there is none.
    const std::optional<std::string>& error() const { return error_; }

private:
    std::optional<std::string> error_;
    tessaroke::common::UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
    std::string buffer_;
    bool same_ = true;
};

class Processor {
public:
    Processor(Path chats_root, scanner::Selection selection, events::bus::EventBus bus)
        : chats_root_(std::move(chats_root)),
          selection_(std::move(selection)),
          bus_(std::move(bus)),
          last_poll_(std::chrono::system_clock::now()) {}

    void on_change(const common::watcher_core::Change& change) {
        if (!change.is_directory && is_store_file(change.path)) {
            note_chat(change.path.parent_path());
        }
    }

    // Notifications were lost below `root`: every chat there may have changed.
    void on_rescan(const Path& root) {
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
             it.increment(error)) {
            if (it.depth() > 2) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->path().filename() == "store.db") {
                note_chat(it->path().parent_path());
            }
        }
    }

    void on_pass_end() {
        for (const auto& folder : pending_) {
            const std::string session_id = folder.filename().string();
            logging::app_info(kTarget, fmt::format("🆕 New Cursor session detected: {}", session_id));
            if (auto handled = handle_chat(folder, Origin::Notification); !handled) {
                logging::app_warn(kTarget,
                                  fmt::format("❌ Failed to process new session {}: {}", session_id, handled.error()));
            } else {
                logging::app_debug(kTarget, fmt::format("✅ Processed new session: {}", session_id));
            }
            recheck_from(folder, 0);
        }
        pending_.clear();
        pending_index_.clear();
        run_due_rechecks();
        const auto now = std::chrono::system_clock::now();
        // A clock set back waits until it passes the last poll again.
        if (now < last_poll_ || now - last_poll_ < kPollInterval) {
            return;
        }
        poll();
        last_poll_ = std::chrono::system_clock::now();
    }

    // The next moment a chat is to be read again; nothing when none is.
    std::optional<std::chrono::steady_clock::time_point> next_due() const {
        std::optional<std::chrono::steady_clock::time_point> first;
        for (const auto& [folder, recheck] : rechecks_) {
            if (!first || recheck.due < *first) {
                first = recheck.due;
            }
        }
        return first;
    }

    // The start-up scan wrote the chat: the next commit goes on from there.
    void seed(const Path& folder, db::ChatSnapshot& chat, const types::CursorSession& session,
              std::vector<scanner::PositionKey> keys, const sink::WrittenFile& file) {
        ChatState state;
        state.store = tessaroke::common::file_facts(folder / "store.db");
        state.chat = std::move(chat);
        drop_held(state);
        state.session_id = session.session_id;
        state.cwd = session.cwd;
        state.created_at = session.metadata.created_at;
        state.keys = std::move(keys);
        if (auto facts = tessaroke::common::file_facts(file.path); facts && facts->size == file.size) {
            state.canonical_path = file.path;
            state.canonical = *facts;
        }
        folders_[session.session_id] = folder;
        states_.put(folder.native(), std::make_unique<ChatState>(std::move(state)));
    }

private:
    // A chat folder directly inside a workspace folder of the chats root, named as Cursor names it.
    void note_chat(const Path& folder) {
        if (folder.parent_path().parent_path() != chats_root_ || !is_chat_folder_name(folder.filename().string())) {
            return;
        }
        if (pending_index_.insert(folder.native()).second) {
            pending_.push_back(folder);
        }
    }

    enum class Origin { Notification, Poll };

    // A commit's last write to the WAL is notified before the commit can be seen: the writer
    // updates the WAL's shared index only after that write (in its default mode after syncing
    // the file too), and that update sends no notification. A read in between sees the chat as
    // it was, and nothing would bring the commit later. So after each notification the chat is
    // read again a few times, further and further apart; a read that finds nothing new costs a
    // query of the rows added, and writes nothing.
    struct Recheck {
        std::chrono::steady_clock::time_point due;
        std::size_t step = 0;
    };
    static constexpr std::array<std::chrono::milliseconds, 4> kRecheckDelays{
        std::chrono::milliseconds(100), std::chrono::milliseconds(400), std::chrono::milliseconds(1500),
        std::chrono::milliseconds(6000)};

    void recheck_from(const Path& folder, std::size_t step) {
        if (step >= kRecheckDelays.size()) {
            rechecks_.erase(folder.native());
            return;
        }
        rechecks_[folder.native()] = Recheck{std::chrono::steady_clock::now() + kRecheckDelays[step], step};
    }

    void run_due_rechecks() {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::pair<Path, std::size_t>> due;
        for (const auto& [folder, recheck] : rechecks_) {
            if (recheck.due <= now) {
                due.emplace_back(Path(folder), recheck.step);
            }
        }
        for (const auto& [folder, step] : due) {
            // A chat Cursor removed (an empty one, on close) is not looked for again.
            if (!common::path_filter::exists(folder / "store.db")) {
                rechecks_.erase(folder.native());
                continue;
            }
            recheck_from(folder, step + 1);
            // The notification's own handling has said what was wrong, if anything.
            if (auto handled = handle_chat(folder, Origin::Notification); !handled) {
                logging::app_debug(kTarget, fmt::format("Failed to read session {} again: {}",
                                                        folder.filename().string(), handled.error()));
            }
        }
    }

    // What a chat's last conversion leaves for the next one: the chat's index (no messages
    // held), the keys of the positions it converted, and the canonical file as it was left.
    struct ChatState {
        std::optional<tessaroke::common::FileFacts> store;  // store.db: a replaced store starts over
        db::ChatSnapshot chat;
        std::string session_id;
        std::optional<std::string> cwd;
        std::int64_t created_at = 0;
        std::vector<scanner::PositionKey> keys;
        scanner::OrderMemo order;
        Path canonical_path;  // empty: no file vouched for
        tessaroke::common::FileFacts canonical;
    };

    static bool same_metadata(const types::SessionMetadata& a, const types::SessionMetadata& b) {
        return a.agent_id == b.agent_id && a.latest_root_blob_id == b.latest_root_blob_id && a.name == b.name &&
               a.mode == b.mode && a.created_at == b.created_at && a.last_used_model == b.last_used_model;
    }

    static bool same_store(const std::optional<tessaroke::common::FileFacts>& a,
                           const std::optional<tessaroke::common::FileFacts>& b) {
        return a && b && a->device == b->device && a->inode == b->inode;
    }

    // Reads the chat: only the rows added since, when its last state still holds, else whole.
    // True when the state could be brought up to date.
    static Result<bool> read(db::Connection& connection, const Path& folder, ChatState& state) {
        const auto store = tessaroke::common::file_facts(folder / "store.db");
        if (same_store(state.store, store) && !state.session_id.empty()) {
            if (TRY(db::refresh_chat(connection, state.chat, db::kHeldMessageBytes))) {
                return true;
            }
        }
        state = ChatState{};
        state.store = store;
        state.chat = TRY(db::read_chat(connection));
        return false;
    }

    // Converts the chat; writes and announces it only when its canonical text changed. After a
    // commit that only added messages at the end, only those are converted and appended.
    Result<void> handle_chat(const Path& folder, Origin origin) {
        auto connection = TRY(db::open_cursor_db(folder / "store.db"));
        auto reading = TRY(sqlite::Transaction::begin(connection));
        ChatState& state = state_of(folder);
        const std::int64_t rows_before = state.chat.max_rowid;
        const types::SessionMetadata metadata_before = state.chat.metadata;
        auto kept = read(connection, folder, state);
        if (!kept) {
            states_.erase(folder.native());
            return std::unexpected(std::move(kept).error());
        }
        // A notification of a commit still under way, or of a read: nothing the chat holds changed.
        if (*kept && state.chat.max_rowid == rows_before && same_metadata(state.chat.metadata, metadata_before) &&
            !state.canonical_path.empty()) {
            drop_held(state);
            return {};
        }
        const auto session = session_of(folder, state.chat);
        folders_[session.session_id] = folder;
        const std::string project_name = session.project_name();
        if (!scanner::is_selected(selection_, project_name)) {
            drop_held(state);
            return {};
        }
        const auto lock = sink::lock_session_writes(kProvider, session.session_id);
        const auto& order = scanner::conversion_order(state.chat, state.order);
        const auto times = scanner::message_times(state.chat, order);
        auto keys = scanner::position_keys(state.chat, order, times);
        const bool same_chat = *kept && state.session_id == session.session_id && state.cwd == session.cwd &&
                               state.created_at == session.metadata.created_at;
        std::optional<sink::WrittenFile> written;
        const std::uint64_t before = state.canonical.size;
        if (same_chat && !state.canonical_path.empty() && keys.size() >= state.keys.size() &&
            std::equal(state.keys.begin(), state.keys.end(), keys.begin())) {
            if (keys.size() == state.keys.size()) {
                logging::app_debug(kTarget, skipping(origin, session.session_id));
                drop_held(state);
                return {};
            }
            written = TRY(append(connection, session, order, times, state));
            if (written && written->size == before) {
                // The added positions gave no line: the file is what a whole conversion writes.
                state.keys = std::move(keys);
                drop_held(state);
                logging::app_debug(kTarget, skipping(origin, session.session_id));
                return {};
            }
        }
        if (!written) {
            auto whole = TRY(convert_whole(connection, session, order, times, state, origin));
            if (!whole) {
                state.keys = std::move(keys);
                state.session_id = session.session_id;
                state.cwd = session.cwd;
                state.created_at = session.metadata.created_at;
                drop_held(state);
                return {};
            }
            written = std::move(*whole);
        }
        state.keys = std::move(keys);
        state.session_id = session.session_id;
        state.cwd = session.cwd;
        state.created_at = session.metadata.created_at;
        drop_held(state);
        logging::app_info(kTarget, fmt::format("🔄 Cursor session {} converted ({} messages)", session.session_id,
                                               order.size()));
        events::types::SessionUpdated updated{session.session_id, project_name, written->path.string(), written->size};
        common::git_facts::fill_git_facts(updated, scanner::git_facts_of(state.chat, session.cwd));
        TRY(bus_.publish(kProvider, std::move(updated)));
        return {};
    }

    // The chat's last conversion, or an empty state (read whole) for a chat not kept.
    ChatState& state_of(const Path& folder) {
        if (auto* kept = states_.find(folder.native()); kept != nullptr) {
            return *kept;
        }
        auto state = std::make_unique<ChatState>();
        ChatState& added = *state;
        states_.put(folder.native(), std::move(state));
        return added;
    }

    static std::string skipping(Origin origin, const std::string& session_id) {
        return origin == Origin::Poll
                   ? fmt::format("Session {} data_version changed but content unchanged, skipping", session_id)
                   : fmt::format("Session {} changed but content unchanged, skipping", session_id);
    }

    // Between events the index holds no message, and what a large read took goes back to the
    // system rather than staying with the process while it idles.
    static void drop_held(ChatState& state) {
        if (db::release_held(state.chat) >= kTrimAfterBytes) {
            tessaroke::common::return_freed_memory();  // walks the heap: only after a read of some size
        }
    }

    // The lines of the positions added since the last conversion, appended to the file that
    // conversion left; nothing when that file changed since (then the whole is written).
    static Result<std::optional<sink::WrittenFile>> append(db::Connection& connection,
                                                           const types::CursorSession& session,
                                                           const std::vector<std::size_t>& order,
                                                           const std::vector<std::optional<std::int64_t>>& times,
                                                           ChatState& state) {
        std::string bytes;
        std::size_t lines = state.canonical.size > 0 ? 1 : 0;
        scanner::LineWriter writer([&](std::string_view piece) -> Result<void> {
            bytes += piece;
            return {};
        });
        TRY(scanner::convert_positions(connection, session, state.chat, order, times, state.keys.size(),
                                       [&](canonical::CanonicalMessage&& message) { return writer.add(message); }));
        TRY(writer.flush());
        if (bytes.empty()) {
            return sink::WrittenFile{state.canonical_path, state.canonical.size};
        }
        if (lines > 0) {
            bytes.insert(bytes.begin(), '\n');
        }
        auto appended = TRY(tessaroke::common::append_if_unchanged(state.canonical_path, state.canonical, bytes));
        if (!appended) {
            return std::nullopt;
        }
        state.canonical = *appended;
        return sink::WrittenFile{state.canonical_path, appended->size};
    }

    // The whole conversion, written only when it differs from the file there; nothing when it
    // does not (or gives no message).
    static Result<std::optional<sink::WrittenFile>> convert_whole(db::Connection& connection,
                                                                  const types::CursorSession& session,
                                                                  const std::vector<std::size_t>& order,
                                                                  const std::vector<std::optional<std::int64_t>>& times,
                                                                  ChatState& state, Origin origin) {
        state.canonical_path.clear();
        const auto path = TRY(common::canonical_path::get_canonical_path(kProvider, session.cwd, session.session_id));
        auto file = TRY(sink::open_canonical_transcript(kProvider, session.cwd, session.session_id));
        SameBytes same(path);
        scanner::LineWriter writer([&](std::string_view piece) -> Result<void> {
            same.see(piece);
            return file.file.write(piece);
        });
        std::size_t messages = 0;
        TRY(scanner::convert_positions(connection, session, state.chat, order, times, 0,
                                       [&](canonical::CanonicalMessage&& message) {
                                           ++messages;
                                           return writer.add(message);
                                       }));
        if (messages == 0) {
            return std::nullopt;
        }
        TRY(writer.flush());
        if (same.all()) {
            logging::app_debug(kTarget, skipping(origin, session.session_id));
            if (auto facts = tessaroke::common::file_facts(path)) {
                state.canonical_path = path;
                state.canonical = *facts;
            }
            return std::nullopt;
        }
        if (origin == Origin::Poll) {
            if (same.error()) {
                logging::app_debug(kTarget, fmt::format("Could not verify content change for {}: {}, will reprocess",
                                                        session.session_id, *same.error()));
            }
            logging::app_info(kTarget, fmt::format("🔄 Session {} has content changes, reprocessing", session.session_id));
        }
        const auto written = TRY(file.commit());
        if (auto facts = tessaroke::common::file_facts(written.path); facts && facts->size == written.size) {
            state.canonical_path = written.path;
            state.canonical = *facts;
        }
        return written;
    }

    Path folder_of(const std::string& session_id) {
        if (const auto known = folders_.find(session_id); known != folders_.end()) {
            return known->second;
        }
        auto found = get_db_path_for_session(session_id, chats_root_);
        return found ? found->parent_path() : Path();
    }

    static void open(PolledChat& chat) {
        const Path db_path = chat.folder / "store.db";
        chat.live = db::has_live_wal(db_path);
        chat.connection.reset();
        chat.data_version = 0;
        if (auto connection = db::open_cursor_db(db_path)) {
            if (auto version = db::get_data_version(*connection)) {
                chat.data_version = *version;
            }
            chat.connection.emplace(std::move(*connection));
        }
    }

    void poll() {
        auto rows = query_active_sessions(tessaroke::common::now_millis());
        if (!rows) {
            logging::app_error(kTarget, fmt::format("Failed to query active sessions: {}", rows.error()));
            return;
        }
        logging::app_debug(kTarget, fmt::format("🔄 Polling {} active Cursor sessions", rows->size()));
        std::unordered_set<std::string> active;
        for (const auto& row : *rows) {
            active.insert(row.first);
        }
        std::erase_if(polled_, [&](const auto& entry) { return !active.contains(entry.first); });
        for (const auto& [session_id, file_path] : *rows) {
            auto [at, added] = polled_.try_emplace(session_id);
            PolledChat& chat = at->second;
            bool look = false;
            if (added) {
                chat.folder = folder_of(session_id);
                if (chat.folder.empty()) {
                    continue;
                }
                // A change made before this session was polled would otherwise stay unseen.
                open(chat);
                look = true;
            } else if (!chat.folder.empty() && common::path_filter::exists(chat.folder / "store.db")) {
                look = changed(session_id, chat);
            }
            if (look) {
                if (auto handled = handle_chat(chat.folder, Origin::Poll); !handled) {
                    logging::app_warn(kTarget,
                                      fmt::format("Failed to reprocess session {}: {}", session_id, handled.error()));
                }
            }
        }
    }

    // An immutable connection sees no commits: once the WAL appears it is opened anew, and the
    // chat is looked at since anything may have changed.
    bool changed(const std::string& session_id, PolledChat& chat) {
        if (!chat.connection || (!chat.live && db::has_live_wal(chat.folder / "store.db"))) {
            open(chat);
            return true;
        }
        auto version = db::get_data_version(*chat.connection);
        if (!version) {
            logging::app_warn(kTarget, fmt::format("Failed to check session {}: {}", session_id, version.error()));
            return false;
        }
        if (*version == chat.data_version) {
            return false;
        }
        chat.data_version = *version;
        return true;
    }

    const Path chats_root_;
    const scanner::Selection selection_;
    const events::bus::EventBus bus_;
    std::chrono::system_clock::time_point last_poll_;
    std::vector<Path> pending_;
    std::unordered_set<std::string> pending_index_;
    std::unordered_map<std::string, Path> folders_;  // session id -> chat folder, as seen
    common::session_cache::SessionCache<ChatState> states_;  // chat folder -> its last conversion
    std::map<std::string, PolledChat> polled_;
    std::unordered_map<std::string, Recheck> rechecks_;  // chat folder -> its next read
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> query_active_sessions(std::int64_t now_millis) {
    return database::with_connection_mut(
        [&](database::Connection& connection) -> Result<std::vector<std::pair<std::string, std::string>>> {
            auto statement = TRY(connection.prepare(kActiveSessionsSql));
            TRY(statement.bind_all({now_millis - kActiveWindowMillis}));
            std::vector<std::pair<std::string, std::string>> rows;
            while (TRY(statement.step())) {
                rows.emplace_back(TRY(statement.text(0)), TRY(statement.text(1)));
            }
            return rows;
        });
}

common::watcher_core::Texts loop_texts() {
    return {.provider_id = std::string(kProvider),
            .stopping = "",
            .stopped = "🛑 Cursor watcher shutting down",
            .error_label = "Filesystem watch",
            .app_log_target = std::string(kTarget)};
}

Result<std::unique_ptr<CursorWatcher>> CursorWatcher::create(const std::vector<std::string>& project_names,
                                                             std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                             events::bus::EventBus event_bus) {
    (void)project_names;  // what is converted comes from the provider configuration
    logging::app_info(kTarget, "🔍 Starting Cursor session monitoring");
    const auto config = TRY(common::watcher_core::load_enabled_config(kProvider, "Cursor"));
    scanner::Selection selection;
    if (config.project_selection != "ALL") {
        selection = config.selected_projects;
    }
    const Path root = chats_dir(config.home_directory);
    if (!common::path_filter::exists(root)) {
        return fail(fmt::format("Cursor chats directory not found: {}", root.string()));
    }

    common::watcher_core::SourceOptions options;
    options.filter = is_store_file;
    auto core = TRY(common::watcher_core::WatcherCore::create(loop_texts(), std::move(upload_queue), std::move(options)));
    // Watched before the scan: a commit made while it runs waits in the channel.
    TRY(core->watch(root, fswatch::Recursion::Recursive));
    logging::app_info(kTarget, fmt::format("📁 Watching Cursor chats directory: {}", root.string()));

    auto processor = std::make_shared<Processor>(root, selection, event_bus);

    // On the watcher's thread, so that whoever starts the watcher does not wait for the chats.
    auto scan_at_start = [processor, event_bus, selection, root] {
        logging::app_info(kTarget, "📊 Scanning existing Cursor sessions...");
        const auto seed = [&](const Path& folder, db::ChatSnapshot& chat, const types::CursorSession& session,
                              std::vector<scanner::PositionKey> keys, const sink::WrittenFile& file) {
            processor->seed(folder, chat, session, std::move(keys), file);
        };
        if (auto summary = scanner::scan_existing_sessions(event_bus, selection, seed, root); !summary) {
            logging::app_warn(kTarget, fmt::format("⚠️  Initial scan encountered errors: {}", summary.error()));
        } else {
            logging::app_info(kTarget, fmt::format("✨ Initial scan complete: {} sessions, {} messages",
                                                   summary->processed, summary->total_messages));
        }
    };
    TRY(core->start(common::watcher_core::processor_hooks(processor, std::move(scan_at_start), kReceiveTimeout)));
    return std::unique_ptr<CursorWatcher>(new CursorWatcher(std::move(core)));
}

CursorWatcherStatus CursorWatcher::get_status() const {
    CursorWatcherStatus status;
    status.is_running = is_running();
    if (auto rows = query_active_sessions(tessaroke::common::now_millis())) {
        status.active_sessions = rows->size();
    }
    return status;
}

}  // namespace tessaroke::providers::cursor::watcher
