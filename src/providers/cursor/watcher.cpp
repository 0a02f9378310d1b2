#include "providers/cursor/watcher.h"

#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/files.h"
#include "common/time.h"
#include "config/provider_config.h"
#include "database/connection.h"
#include "logging/logging.h"
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/path_filter.h"
#include "providers/cursor/db.h"
#include "providers/cursor/discovery.h"
#include "providers/cursor/scanner.h"

namespace tessaroke::providers::cursor::watcher {
namespace {

using Path = std::filesystem::path;
namespace sink = providers::common::canonical_sink;

constexpr std::string_view kProvider = "cursor";
constexpr std::string_view kTarget = "tessaroke::providers::cursor::watcher";
constexpr auto kReceiveTimeout = std::chrono::milliseconds(100);
constexpr auto kPollInterval = std::chrono::seconds(5);
constexpr std::int64_t kActiveWindowMillis = 3'600'000;

constexpr std::string_view kActiveSessionsSql =
    "SELECT session_id, file_path\n"
    "                 FROM agent_sessions\n"
    "                 WHERE provider = 'cursor'\n"
    "                 AND uploaded_at >= ?\n"
    "                 ORDER BY uploaded_at DESC\n"
    "                 LIMIT 50";

bool path_exists(const Path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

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
        }
        pending_.clear();
        pending_index_.clear();
        const auto now = std::chrono::system_clock::now();
        // A clock set back waits until it passes the last poll again.
        if (now < last_poll_ || now - last_poll_ < kPollInterval) {
            return;
        }
        poll();
        last_poll_ = std::chrono::system_clock::now();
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

    // Converts the chat; writes and announces it only when its canonical text changed.
    Result<void> handle_chat(const Path& folder, Origin origin) {
        auto chat = TRY(read_chat_folder(folder));
        const auto& session = chat.session;
        folders_[session.session_id] = folder;
        const std::string project_name = session.project_name();
        if (!scanner::is_selected(selection_, project_name)) {
            return {};
        }
        const auto lock = sink::lock_session_writes(kProvider, session.session_id);
        const auto converted = scanner::convert_chat(session, chat.snapshot);
        if (converted.messages.empty()) {
            return {};
        }
        const std::string text = canonical::to_transcript_lenient(converted.messages);
        const auto path = TRY(common::canonical_path::get_canonical_path(kProvider, session.cwd, session.session_id));
        auto cached = tessaroke::common::read_file(path);
        if (cached && *cached == text) {
            logging::app_debug(kTarget, origin == Origin::Poll
                                            ? fmt::format("Session {} data_version changed but content unchanged, skipping",
                                                          session.session_id)
                                            : fmt::format("Session {} changed but content unchanged, skipping",
                                                          session.session_id));
            return {};
        }
        if (origin == Origin::Poll) {
            if (!cached) {
                logging::app_debug(kTarget, fmt::format("Could not verify content change for {}: {}, will reprocess",
                                                        session.session_id, cached.error()));
            }
            logging::app_info(kTarget, fmt::format("🔄 Session {} has content changes, reprocessing", session.session_id));
        }
        const auto written = TRY(sink::write_canonical_transcript(kProvider, session.cwd, session.session_id, text));
        logging::app_info(kTarget, fmt::format("🔄 Cursor session {} converted ({} messages)", session.session_id,
                                               converted.messages.size()));
        TRY(bus_.publish(kProvider, events::types::SessionUpdated{session.session_id, project_name,
                                                                  written.path.string(), written.size}));
        return {};
    }

    Path folder_of(const std::string& session_id) {
        if (const auto known = folders_.find(session_id); known != folders_.end()) {
            return known->second;
        }
        auto found = get_db_path_for_session(session_id);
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
            } else if (!chat.folder.empty() && path_exists(chat.folder / "store.db")) {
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
    std::map<std::string, PolledChat> polled_;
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
    auto config = config::load_provider_config(kProvider);
    if (!config) {
        return fail(fmt::format("Failed to load provider config: {}", config.error()));
    }
    if (!config->enabled) {
        return fail("Cursor provider is not enabled");
    }
    scanner::Selection selection;
    if (config->project_selection != "ALL") {
        selection = config->selected_projects;
    }
    const Path root = chats_dir();
    if (!path_exists(root)) {
        return fail(fmt::format("Cursor chats directory not found: {}", root.string()));
    }

    common::watcher_core::SourceOptions options;
    options.filter = is_store_file;
    auto core = TRY(common::watcher_core::WatcherCore::create(
loop_texts(),
        std::move(upload_queue), std::move(options)));
    // Watched before the scan: a commit made while it runs waits in the channel.
    TRY(core->watch(root, fswatch::Recursion::Recursive));
    logging::app_info(kTarget, fmt::format("📁 Watching Cursor chats directory: {}", root.string()));

    logging::app_info(kTarget, "📊 Scanning existing Cursor sessions...");
    if (auto summary = scanner::scan_existing_sessions(event_bus, selection); !summary) {
        logging::app_warn(kTarget, fmt::format("⚠️  Initial scan encountered errors: {}", summary.error()));
    } else {
        logging::app_info(kTarget, fmt::format("✨ Initial scan complete: {} sessions, {} messages",
                                               summary->processed, summary->total_messages));
    }

    auto processor = std::make_shared<Processor>(root, std::move(selection), std::move(event_bus));
    common::watcher_core::Hooks hooks;
    hooks.receive_timeout = kReceiveTimeout;
    hooks.on_change = [processor](const common::watcher_core::Change& change) { processor->on_change(change); };
    hooks.on_rescan = [processor](const Path& rescan_root) { processor->on_rescan(rescan_root); };
    hooks.on_pass_end = [processor] { processor->on_pass_end(); };
    TRY(core->start(std::move(hooks)));
    return std::unique_ptr<CursorWatcher>(new CursorWatcher(std::move(core)));
}

CursorWatcher::CursorWatcher(std::unique_ptr<common::watcher_core::WatcherCore> core) : core_(std::move(core)) {}

CursorWatcher::~CursorWatcher() = default;

void CursorWatcher::stop() { core_->stop(); }

CursorWatcherStatus CursorWatcher::get_status() const {
    CursorWatcherStatus status;
    status.is_running = core_->is_running();
    if (auto rows = query_active_sessions(tessaroke::common::now_millis())) {
        status.active_sessions = rows->size();
    }
    return status;
}

common::watcher_core::WatcherCore::FinishedWaiter CursorWatcher::finished_waiter() const {
    return core_->finished_waiter();
}

}  // namespace tessaroke::providers::cursor::watcher
