#pragma once
// The guard of statements that arrive from the front end (raw statements and the SQL feature
// module): one statement per text, run under an authorizer that refuses ATTACH, DETACH,
// extension loading, library addresses, VACUUM INTO, schema changes, writes to the migration
// bookkeeping and every pragma but the read-only ones, and interrupted after a time bound.
// Both connections it guards share the file with the back end, so nothing run here may hold
// a lock on it beyond the call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sqlite/sqlite.h"
#include "result.h"

namespace tessaroke::sqlite {

// The SQL feature module's record of applied migrations, inside the database file.
inline constexpr std::string_view kMigrationTable = "_tessaroke_migrations";

// The highest migration recorded in the file when it is above `known_highest`: a newer build
// made the file, and this one must not write into a schema it does not know. None when the
// record is missing or holds nothing newer.
Result<std::optional<std::int64_t>> newer_migration(Connection& connection, std::int64_t known_highest);
// The message for such a file; both connections give it.
std::string newer_database_text(std::int64_t version);

// How long one front-end statement may run, from its preparing to its last row.
inline constexpr std::chrono::milliseconds kStatementTimeBound{10'000};

// Installed on a connection for as long as it lives; the connection must outlive it.
class FrontEndGuard {
public:
    explicit FrontEndGuard(sqlite3* db, std::chrono::milliseconds time_bound = kStatementTimeBound);
    ~FrontEndGuard();
    FrontEndGuard(const FrontEndGuard&) = delete;
    FrontEndGuard& operator=(const FrontEndGuard&) = delete;

    // Prepares the single statement of `sql`; text holding a second statement is refused.
    Result<Statement> prepare(Connection& connection, std::string_view sql);
    // Steps one row, turning a refusal met while running (VACUUM INTO, a table-valued pragma)
    // or the end of the time bound into its text.
    Result<bool> step(Statement& statement);

    struct State {
        bool running = false;
        std::string refusal;
        std::chrono::steady_clock::time_point deadline;
        bool timed_out = false;
    };

private:
    // The refusal noted by the authorizer, if any, else `error`.
    std::unexpected<std::string> refused_or(std::string error);

    sqlite3* db_;
    std::chrono::milliseconds time_bound_;
    State state_;
};

// Ends a front-end call: a transaction the statement left open is rolled back and refused,
// since it would make every later write of the back end fail as locked.
Result<void> refuse_open_transaction(Connection& connection);

// The most one front-end call may return, counted as its values are read: past it the call
// fails with a clear error instead of building a reply that outgrows memory.
inline constexpr std::size_t kMaxResultBytes = 64 * 1024 * 1024;

class ResultBudget {
public:
    // While the budget lives, no single value on `db` may grow past the limit: SQLite refuses
    // it before building it, so one huge value costs neither its memory nor its making.
    explicit ResultBudget(sqlite3* db, std::size_t limit = kMaxResultBytes);
    ~ResultBudget();
    ResultBudget(const ResultBudget&) = delete;
    ResultBudget& operator=(const ResultBudget&) = delete;

    // A step's result, with a value refused for its size worded as the budget's error.
    Result<bool> checked(Result<bool> row) const;
    // Counts the current row of `statement` before it is turned into JSON (blobs at their
    // base64 size, a small cost per column); the error once the call's total passes the limit.
    Result<void> take_row(const Statement& statement);

private:
    std::unexpected<std::string> too_large() const;

    sqlite3* db_;
    int previous_length_limit_;
    std::size_t limit_;
    std::size_t used_ = 0;
};

// Values of a result column as JSON: NULL null, INTEGER integer, REAL number (non-finite null),
// TEXT string (invalid UTF-8 replaced), BLOB standard base64.
nlohmann::json column_json(const Statement& statement, int index);

// A statement's rows written as JSON text straight from its columns, in the bytes the compact
// dump gives for the object of column_json values keyed by column name (nlohmann::json: names
// in ascending byte order, a repeated name keeping its later column's value). For replies of
// many rows, which would otherwise be built as a tree of values first.
class RowWriter {
public:
    explicit RowWriter(const Statement& statement);
    // Appends the statement's current row.
    void append(const Statement& statement, std::string& out) const;

private:
    struct Member {
        std::string name;  // quoted, with its colon
        int column = 0;
    };
    std::vector<Member> members_;
};

}  // namespace tessaroke::sqlite
