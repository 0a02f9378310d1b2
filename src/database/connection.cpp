#include "database/connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "database/migrations.h"
#include "sqlite/guard.h"
#include "logging/logging.h"
#include "paths/paths.h"

namespace tessaroke::database {
namespace {

struct ConnectionSlot {
    std::recursive_mutex mutex;
    std::optional<Connection> connection;
    // The events of an open batch, by name and payload; read and written under `mutex`.
    std::optional<std::vector<std::pair<std::string, std::string>>> held_events;
    // Why the open connection is read-only; none while it may write.
    std::optional<std::string> read_only_reason;
};

struct HandleSlot {
    std::mutex mutex;
    std::optional<shell::AppHandle> handle;
};

ConnectionSlot& connection_slot() {
    static ConnectionSlot slot;
    return slot;
}

HandleSlot& handle_slot() {
    static HandleSlot slot;
    return slot;
}

// The path as a quoted, escaped text, as the log line shows it.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

// Takes the group's and others' bits off what `path` names (links followed), when it exists.
Result<void> keep_to_owner(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return {};
        }
    } else if ((info.st_mode & 077) == 0 || ::chmod(path.c_str(), info.st_mode & 07700) == 0) {
        return {};
    }
    return fail(fmt::format("Failed to set permissions on {}: {}", path.string(), common::os_error_message(errno)));
}

}  // namespace

Result<std::filesystem::path> database_path() {
    const auto config = paths::config_home();
    if (!config) {
        return fail("Invalid path: app_data");
    }
    return *config / kAppIdentifier / kDatabaseFileName;
}

Result<void> init_database() {
    const auto path = TRY(database_path());
    const auto folder = path.parent_path();
    if (!common::create_dirs(folder.parent_path(), 0777) || !common::create_dirs(folder, 0700)) {
        return fail(fmt::format("Invalid path: {}", folder.string()));
    }
    // The database holds the user's prompts and code: only they may read it. The folder is
    // narrowed before the file is opened, so a file made 0644 by an older version (or by SQLite
    // for its journals, which take the database's mode) is never reachable in between.
    TRY(keep_to_owner(folder));
    auto connection = TRY(Connection::open(path, OpenOptions{.no_mutex = true, .cache_statements = true}));
    // A newer build's schema is not this one's: writing into it could lose what that build keeps.
    std::optional<std::string> read_only_reason;
    if (const auto newer = TRY(sqlite::newer_migration(connection, sqlite::highest_version(migrations())))) {
        read_only_reason = sqlite::newer_database_text(*newer);
        connection = TRY(
            Connection::open(path, OpenOptions{.no_mutex = true, .read_only = true, .cache_statements = true}));
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        TRY(keep_to_owner(path.string() + suffix));
    }
    std::optional<Connection> previous;
    {
        auto& slot = connection_slot();
        std::lock_guard lock(slot.mutex);
        previous = std::move(slot.connection);
        slot.connection = std::move(connection);
        slot.read_only_reason = read_only_reason;
    }
    previous.reset();  // the old connection closes outside the lock
    if (read_only_reason) {
        detail::log("WARN", *read_only_reason);
    }
    detail::log("INFO", fmt::format("✓ Database connection established at {}", quoted(path.string())));
    return {};
}

std::optional<std::string> read_only_reason() {
    auto& slot = connection_slot();
    std::lock_guard lock(slot.mutex);
    return slot.connection ? slot.read_only_reason : std::nullopt;
}

void set_app_handle(const shell::AppHandle& app) {
    auto& slot = handle_slot();
    std::lock_guard lock(slot.mutex);
    slot.handle = app;
}

Result<ConnectionGuard> get_db_connection() {
    // A C++ mutex is never left unusable by a failed holder, so one lock attempt is enough.
    auto& slot = connection_slot();
    std::unique_lock lock(slot.mutex);
    Connection* connection = slot.connection ? &*slot.connection : nullptr;
    return ConnectionGuard(std::move(lock), connection);
}

Batch::Batch(ConnectionGuard guard, Transaction transaction)
    : guard_(std::move(guard)), transaction_(std::move(transaction)) {
    connection_slot().held_events.emplace();
}

Batch::Batch(Batch&& other) noexcept
    : guard_(std::exchange(other.guard_, std::nullopt)), transaction_(std::exchange(other.transaction_, std::nullopt)) {}

Result<Batch> Batch::open(std::optional<std::chrono::milliseconds> lock_wait) {
    auto guard = TRY(detail::connected());
    if (connection_slot().held_events) {
        // Its commit would send the outer batch's events before that one commits.
        return fail("A batch is already open");
    }
    Connection& connection = *guard.connection();
    if (lock_wait) {
        connection.set_busy_timeout(*lock_wait);
    }
    auto transaction = Transaction::begin(connection, Transaction::Mode::immediate);
    if (lock_wait) {
        connection.set_busy_timeout(sqlite::kBusyTimeout);
    }
    if (!transaction) {
        return fail(std::move(transaction.error()));
    }
    return Batch(std::move(guard), std::move(*transaction));
}

Batch::~Batch() {
    if (guard_) {
        transaction_.reset();  // rolls back while the lock is still held
        connection_slot().held_events.reset();
    }
}

Result<void> Batch::commit() {
    if (!guard_ || !transaction_) {
        return fail("The transaction is no longer open");
    }
    TRY(transaction_->commit());
    transaction_.reset();
    auto& slot = connection_slot();
    auto events = std::exchange(slot.held_events, std::nullopt).value_or(decltype(slot.held_events)::value_type{});
    for (const auto& [event, payload] : events) {
        detail::emit(event, payload);
    }
    guard_.reset();
    return {};
}

bool is_locked_error(std::string_view error) { return error.find("database is locked") != std::string_view::npos; }

std::string locked_error_text(std::string_view error) {
    return fmt::format("The database is locked by another program: {}", error);
}

void reset_for_tests() {
    std::optional<Connection> previous;
    {
        auto& slot = connection_slot();
        std::lock_guard lock(slot.mutex);
        previous = std::move(slot.connection);
        slot.connection.reset();
        slot.read_only_reason.reset();
    }
    auto& handles = handle_slot();
    std::lock_guard lock(handles.mutex);
    handles.handle.reset();
}

namespace detail {

Result<ConnectionGuard> connected() {
    auto guard = TRY(get_db_connection());
    if (guard.connection() == nullptr) {
        return fail(std::string(kNoConnectionText));
    }
    return guard;
}

bool emit(std::string_view event, std::string_view payload) {
    auto& slot = handle_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.handle) {
        return false;
    }
    if (auto& held = connection_slot().held_events) {
        held->emplace_back(event, payload);
        return true;
    }
    try {
        slot.handle->emit(event, shell::Json(std::string(payload)));
    } catch (...) {
        // A failed emit is dropped; the database work has happened.
    }
    return true;
}

void log(std::string_view level, std::string_view message) {
    try {
        (void)logging::log_provider_event("database", level, message);
    } catch (...) {
    }
}

std::int64_t to_millis(DateTime time) {
    return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace detail
}  // namespace tessaroke::database
