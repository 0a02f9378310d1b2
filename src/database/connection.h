#pragma once
// The back end's one connection to the local database, behind a process-wide lock, and the
// application handle through which the layer announces changes to the front end.
//
// Lock order: the connection lock first, then the handle lock; an operation holds the
// connection lock for its whole run, its transaction and its events included. The lock is
// re-entrant, so the operations run inside a `Batch` take it again on the batch's thread.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "result.h"
#include "shell/app.h"
#include "sqlite/sqlite.h"
#include "sqlite/transaction.h"

namespace tessaroke::database {

// The layer works through the shared SQLite wrapper; its callers name these as database's own.
using sqlite::Blob;
using sqlite::Connection;
using sqlite::OpenOptions;
using sqlite::sql_value;
using sqlite::SqlValue;
using sqlite::Statement;
using sqlite::Transaction;

// Incoming date-times; stored as milliseconds since the Unix epoch.
using DateTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kAppIdentifier = "com.tessaroke.desktop";
inline constexpr std::string_view kDatabaseFileName = "tessaroke.db";

// The layer's error for an unavailable database.
inline constexpr std::string_view kNoConnectionText = "Query is not read-only";
// A required row is missing, or a single-row update found no row to change.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// <config folder>/com.tessaroke.desktop/tessaroke.db; "Invalid path: app_data" without a config folder.
Result<std::filesystem::path> database_path();

// Opens (or reopens, replacing the old connection) the database file. Never creates tables:
// the SQL feature module has migrated the file before the set-up hook runs.
// A file whose migration record holds a version above this build's highest was made by a newer
// build: it is opened read-only, no migration runs, and the reason is logged and kept.
Result<void> init_database();
// Why the open connection is read-only (a newer build made the file); none while it may write.
std::optional<std::string> read_only_reason();
// Stores the handle used for events, replacing any earlier one.
void set_app_handle(const shell::AppHandle& app);

// Holds the connection lock; `connection()` is null while no connection is open.
class ConnectionGuard {
public:
    ConnectionGuard(std::unique_lock<std::recursive_mutex> lock, Connection* connection)
        : lock_(std::move(lock)), connection_(connection) {}
    Connection* connection() const { return connection_; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    Connection* connection_;
};

Result<ConnectionGuard> get_db_connection();

// Many operations as one transaction, for recording many sessions with a few commits instead
// of several each. The thread that opens it holds the connection lock until it commits or is
// dropped, so other threads' operations wait rather than land in it: keep a batch short. The
// events of its operations are held back and sent once it has committed, so a listener that
// reads the row on the event finds it; a batch dropped uncommitted rolls back and sends none.
class Batch {
public:
    // "Query is not read-only" without a connection; the database's error when the write lock
    // cannot be had, or when a batch is already open. Another connection's write lock is waited
    // for `lock_wait` when given, else the connection's busy timeout.
    static Result<Batch> open(std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

    Batch(Batch&& other) noexcept;
    Batch& operator=(Batch&&) = delete;
    ~Batch();

    // Commits, then sends the held events in the order they were raised, and lets the lock go.
    // A failed commit leaves the batch to roll back when dropped.
    Result<void> commit();

private:
    Batch(ConnectionGuard guard, Transaction transaction);

    std::optional<ConnectionGuard> guard_;  // absent once committed or moved from
    std::optional<Transaction> transaction_;
};

// Whether `error` is SQLite's for a lock another connection held past the wait.
bool is_locked_error(std::string_view error);
// What a caller reports for it: "The database is locked by another program: {error}".
std::string locked_error_text(std::string_view error);

// For tests: closes the connection and forgets the handle, as at process start.
void reset_for_tests();

namespace detail {
// The guard of an open connection; "Query is not read-only" when there is none.
Result<ConnectionGuard> connected();
// Emits `event` with a JSON string payload to every window; skipped (false) while no handle
// is stored. Called with the connection lock held.
bool emit(std::string_view event, std::string_view payload);
// Writes a line to the "database" provider log; failures are dropped.
void log(std::string_view level, std::string_view message);
// Milliseconds since the epoch, floored.
std::int64_t to_millis(DateTime time);
}  // namespace detail

// Runs `operation(Connection&)` under the lock; "Query is not read-only" when there is no
// connection. The operation returns a Result, which is passed on.
template <typename Operation>
auto with_connection_mut(Operation&& operation) -> std::invoke_result_t<Operation, Connection&> {
    auto guard = TRY(detail::connected());
    return std::forward<Operation>(operation)(*guard.connection());
}

}  // namespace tessaroke::database
