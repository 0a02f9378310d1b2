#pragma once
// The back end's one connection to the local database, behind a process-wide lock, and the
// application handle through which the layer announces changes to the front end.
//
// Lock order: the connection lock first, then the handle lock; an operation holds the
// connection lock for its whole run, its transaction and its events included.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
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
Result<void> init_database();
// Stores the handle used for events, replacing any earlier one.
void set_app_handle(const shell::AppHandle& app);

// Holds the connection lock; `connection()` is null while no connection is open.
class ConnectionGuard {
public:
    ConnectionGuard(std::unique_lock<std::mutex> lock, Connection* connection)
        : lock_(std::move(lock)), connection_(connection) {}
    Connection* connection() const { return connection_; }

private:
    std::unique_lock<std::mutex> lock_;
    Connection* connection_;
};

Result<ConnectionGuard> get_db_connection();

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
