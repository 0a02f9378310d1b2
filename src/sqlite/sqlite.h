#pragma once
// A thin layer over the sqlite3 C API: handles owned by unique_ptr, statements prepared
// afresh (or, on a connection that keeps them, once per SQL text), values always bound by
// position, and SQLite's failures turned into the texts the database layer hands to its callers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "result.h"

namespace tessaroke::sqlite {

struct Blob {
    std::vector<std::uint8_t> bytes;
};

// One SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

SqlValue sql_value(const std::optional<std::string>& text);
SqlValue sql_value(const std::optional<std::int64_t>& number);

class StatementCache;

// Finalizes a statement, or hands it back to the cache it came from.
struct StatementDeleter {
    std::shared_ptr<StatementCache> cache;
    void operator()(sqlite3_stmt* statement) const;
};
struct ConnectionDeleter {
    void operator()(sqlite3* db) const;
};

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* statement, std::shared_ptr<StatementCache> cache = nullptr)
        : db_(db), statement_(statement, StatementDeleter{std::move(cache)}) {}

    int parameter_count() const;
    // Binds one value to the parameter at `index` (1-based).
    Result<void> bind(int index, const SqlValue& value);
    // Binds the values to parameters 1..n; the count must match the statement's.
    Result<void> bind_all(const std::vector<SqlValue>& values);
    // true while a row is available, false once the statement is done.
    Result<bool> step();
    // Steps to the end; rows, if any, are discarded.
    Result<void> run();

    int column_count() const;
    std::string column_name(int index) const;
    int column_type(int index) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL

    // Typed reads of the current row. A stored value of another kind is an error, except
    // that an INTEGER widens to a double; NULL is an error for the required forms.
    Result<std::string> text(int index) const;
    Result<std::optional<std::string>> optional_text(int index) const;
    Result<std::int64_t> integer(int index) const;
    Result<std::optional<std::int64_t>> optional_integer(int index) const;
    Result<std::optional<double>> optional_real(int index) const;
    // An INTEGER column read as a flag: non-zero is true.
    Result<std::optional<bool>> optional_flag(int index) const;

    sqlite3_stmt* raw() const { return statement_.get(); }

private:
    friend class Connection;
    Result<void> expect(int index, int type) const;
    sqlite3_stmt* release() { return statement_.release(); }

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, StatementDeleter> statement_;
};

struct OpenOptions {
    // The back end's connection has no mutex of its own: the layer's lock serialises it.
    bool no_mutex = false;
    // The path is a "file:" URI opened read-only: nothing is created and nothing is written.
    bool read_only_uri = false;
    // The plain path opened read-only: nothing is created, every write fails.
    bool read_only = false;
    // Statements prepared from one whole SQL text are kept, reset, for that text's next use: a
    // connection that runs the same few statements many times parses and plans each only once.
    bool cache_statements = false;
};

// How long a statement waits for a lock another connection holds before it fails as locked.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

class Connection {
public:
    // Read-write, created when missing, extended result codes, busy timeout kBusyTimeout,
    // foreign keys enforced.
    static Result<Connection> open(const std::filesystem::path& path, OpenOptions options = {});

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Prepares the first statement of `sql`; `tail`, when given, receives the rest of the text.
    // Without `tail`, a connection that keeps statements hands out its kept one for the text when
    // it has one not in use; it goes back to the cache, reset, when the Statement is dropped.
    Result<Statement> prepare(std::string_view sql, std::string_view* tail = nullptr);
    // Prepares, binds and runs one statement; returns the number of rows it changed.
    Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& values = {});
    // Runs a text of one or more statements with no parameters (migrations, transaction control).
    Result<void> execute_batch(std::string_view sql);

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    // How long the statements run from now on wait for another connection's lock.
    void set_busy_timeout(std::chrono::milliseconds timeout);
    sqlite3* raw() const { return db_.get(); }

private:
    explicit Connection(sqlite3* db);
    // The kept statements are finalized before the connection closes.
    void close_cache();

    std::unique_ptr<sqlite3, ConnectionDeleter> db_;
    std::shared_ptr<StatementCache> cache_;
};

// Interrupts whatever statement runs on any open connection of the process, so that nothing
// holds the process up once it is asked to end. Statements started afterwards run as usual.
void interrupt_all();

// SQLite's message for the connection's latest failure.
std::string error_text(sqlite3* db);
// "{message} in {sql} at offset {offset}" when SQLite knows where the error lies, else the message.
std::string prepare_error_text(sqlite3* db, std::string_view sql);
// "Wrong number of parameters passed to query. Got {given}, needed {needed}".
std::string parameter_count_text(std::size_t given, int needed);

}  // namespace tessaroke::sqlite
