/*
 * Wraps SQLite's handles in owning types that report failures as text in a Result.
 * Connection::open configures a handle, and the constructor enters it in a process-wide set that
 * interrupt_all walks to stop running statements. Connection::prepare returns a Statement, reusing
 * an idle one from the connection's cache if it has one, and dropping the Statement gives the
 * handle back through its deleter. A closing connection first closes its cache, so statements
 * still in use are finalized when they are dropped instead of being kept.
 */
#include "sqlite/sqlite.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace tessaroke::sqlite {
namespace {


const char* type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

// Every open connection, so that shutdown can interrupt them; a connection leaves before it closes.
struct OpenConnections {
    std::mutex mutex;
    std::set<sqlite3*> connections;
};

// Never destroyed: connections held in other statics may close after it would have been.
OpenConnections& open_connections() {
    static auto* open = new OpenConnections;
    return *open;
}

}  // namespace

// The idle statements of one connection by their SQL text. A statement in use is out of the
// table, so two uses of one text at once (a statement run while another of the same text is
// open) each have their own. Bounded: the layer's texts are a few dozen fixed ones.
class StatementCache {
public:
    // Counts idle statements only; those in use are out of the table and not limited.
    static constexpr std::size_t kCapacity = 128;

    sqlite3_stmt* take(std::string_view sql) {
        std::lock_guard lock(mutex_);
        const auto found = idle_.find(sql);
        if (found == idle_.end()) {
            return nullptr;
        }
        sqlite3_stmt* statement = found->second;
        // From here until give_back the caller alone holds the statement, so it can be used
        // without the lock.
        idle_.erase(found);
        return statement;
    }

    // Reset (which also clears a failed run's error) and unbound before it is kept.
    void give_back(sqlite3_stmt* statement) {
        // Done before taking the lock, as nobody else can reach the statement yet. The reset also
        // ends a run that was left halfway.
        sqlite3_reset(statement);
        // A reset keeps the bound values; without this the next user of the text would inherit
        // them.
        sqlite3_clear_bindings(statement);
        {
            std::lock_guard lock(mutex_);
            if (!closed_ && idle_.size() < kCapacity) {
                // Fails when an equal text is already idle. If two statements of one text were in
                // use, the first to return is kept and the second is finalized below.
                if (idle_.try_emplace(sqlite3_sql(statement), statement).second) {
                    return;
                }
            }
        }
        // Reached when the cache is closed, full or already holds this text.
        sqlite3_finalize(statement);
    }

    // Finalizes every idle statement; those in use are finalized when they are dropped.
    void close() {
        std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle;
        {
            std::lock_guard lock(mutex_);
            // Set under the same lock as the swap, so a statement returned by another thread is
            // either swapped out here or finalized by give_back.
            closed_ = true;
            idle.swap(idle_);
        }
        for (const auto& [sql, statement] : idle) {
            sqlite3_finalize(statement);
        }
    }

private:
    // Together with std::equal_to<> this lets take look up a string_view without first building a
    // std::string.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle_;
};

void StatementDeleter::operator()(sqlite3_stmt* statement) const {
    if (cache) {
        cache->give_back(statement);
    } else {
        sqlite3_finalize(statement);
    }
}

// Only a missing text becomes NULL; an empty one stays an empty text.
SqlValue sql_value(const std::optional<std::string>& text) {
    return text ? SqlValue(*text) : SqlValue(std::monostate{});
}

SqlValue sql_value(const std::optional<std::int64_t>& number) {
    return number ? SqlValue(*number) : SqlValue(std::monostate{});
}

// The handle is null when SQLite could not even allocate it. Otherwise the text describes the
// latest call on the connection, so read it before making another.
std::string error_text(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

std::string prepare_error_text(sqlite3* db, std::string_view sql) {
    // A byte offset into the SQL text, or -1 when the error belongs to no particular place in it.
    const int offset = sqlite3_error_offset(db);
    if (offset >= 0) {
        return fmt::format("{} in {} at offset {}", error_text(db), sql, offset);
    }
    return error_text(db);
}

std::string parameter_count_text(std::size_t given, int needed) {
    // More values than placeholders are reported as one too many, as the first extra one fails.
    const std::size_t shown = given > static_cast<std::size_t>(needed) ? static_cast<std::size_t>(needed) + 1 : given;
    return fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", shown, needed);
}

// ---- Statement ----

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(statement_.get()); }

// Positions start at 1. The branch is picked at compile time for each alternative of the value,
// the last one being the blob.
Result<void> Statement::bind(int index, const SqlValue& value) {
    sqlite3_stmt* s = statement_.get();
    const int rc = std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return sqlite3_bind_null(s, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(s, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(s, index, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value need
                // not outlive it.
                return sqlite3_bind_text64(s, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                return sqlite3_bind_blob64(s, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
            }
        },
        value);
    if (rc != SQLITE_OK) {
        return fail(error_text(db_));
    }
    return {};
}

Result<void> Statement::bind_all(const std::vector<SqlValue>& values) {
    const int needed = parameter_count();
    // Checked up front because SQLite silently treats a placeholder without a value as NULL.
    if (values.size() != static_cast<std::size_t>(needed)) {
        return fail(parameter_count_text(values.size(), needed));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        TRY(bind(static_cast<int>(i) + 1, values[i]));
    }
    return {};
}

// True means that a row is ready and its columns can be read until the next step; false means the
// end. Any other code is an error, a database still locked after the busy timeout included.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return fail(error_text(db_));
}

Result<void> Statement::run() {
    // Rows are discarded, but stepping to the end matters: it completes the statement, which
    // otherwise could keep its locks.
    while (TRY(step())) {
    }
    return {};
}

int Statement::column_count() const { return sqlite3_column_count(statement_.get()); }

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(statement_.get(), index);
    return name != nullptr ? name : "";
}

int Statement::column_type(int index) const { return sqlite3_column_type(statement_.get(), index); }

// Demands the exact storage type, since SQLite's column functions convert silently: the text "12a"
// would read as the integer 12. Call it before reading the value, because a conversion can change
// the reported type.
Result<void> Statement::expect(int index, int type) const {
    const int actual = column_type(index);
    if (actual != type) {
        return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), index,
                                column_name(index)));
    }
    return {};
}

Result<std::string> Statement::text(int index) const {
    TRY(expect(index, SQLITE_TEXT));
    // The text is fetched before its size, so that the size belongs to the UTF-8 form. Using the
    // size also keeps zero bytes inside the text.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), index));
    return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), index)));
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
    if (column_type(index) == SQLITE_NULL) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(TRY(text(index)));
}

Result<std::int64_t> Statement::integer(int index) const {
    TRY(expect(index, SQLITE_INTEGER));
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), index));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int index) const {
    if (column_type(index) == SQLITE_NULL) {
        return std::optional<std::int64_t>();
    }
    return std::optional<std::int64_t>(TRY(integer(index)));
}

Result<std::optional<double>> Statement::optional_real(int index) const {
    const int type = column_type(index);
    if (type == SQLITE_NULL) {
        return std::optional<double>();
    }
    // A whole number may be stored as an integer in a column that is not declared REAL, so it is
    // accepted and widened. Beyond 2^53 the double may be rounded.
    if (type == SQLITE_INTEGER) {
        return std::optional<double>(static_cast<double>(sqlite3_column_int64(statement_.get(), index)));
    }
    TRY(expect(index, SQLITE_FLOAT));
    return std::optional<double>(sqlite3_column_double(statement_.get(), index));
}

Result<std::optional<bool>> Statement::optional_flag(int index) const {
    auto number = TRY(optional_integer(index));
    if (!number) {
        return std::optional<bool>();
    }
    // Any number but 0 counts as true; NULL stays without a value.
    return std::optional<bool>(*number != 0);
}

// ---- Connection ----

void ConnectionDeleter::operator()(sqlite3* db) const {
    {
        auto& open = open_connections();
        std::lock_guard lock(open.mutex);
        // Removed under the lock before closing, so interrupt_all cannot reach a handle that is
        // already closed.
        open.connections.erase(db);
    }
    // Unlike sqlite3_close, this accepts statements that are still open: SQLite frees the
    // connection once the last of them is finalized.
    sqlite3_close_v2(db);
}

// A null handle, as a failed open can give, is not registered; the deleter does not run for it
// either.
Connection::Connection(sqlite3* db) : db_(db) {
    if (db != nullptr) {
        auto& open = open_connections();
        std::lock_guard lock(open.mutex);
        open.connections.insert(db);
    }
}

void interrupt_all() {
    auto& open = open_connections();
    // Held through the whole loop, which keeps every handle in the set open while it is
    // interrupted. Only statements running at that moment are stopped; later ones start normally.
    std::lock_guard lock(open.mutex);
    for (sqlite3* db : open.connections) {
        sqlite3_interrupt(db);
    }
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenOptions options) {
    // SQLite would only say "unable to open database file", or open it and fail later.
    if (std::error_code ignored; std::filesystem::is_directory(path, ignored)) {
        return fail(fmt::format("Cannot open the database: {} is a folder, not a database file", path.string()));
    }
    sqlite3* raw = nullptr;
    // The URI option wins over plain read-only. Only the last case creates a missing file.
    const int access = options.read_only_uri ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI
                       : options.read_only   ? SQLITE_OPEN_READONLY
                                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // FULLMUTEX lets several threads share the connection; with NOMUTEX the caller must see that
    // one thread at a time uses it.
    const int flags = access | (options.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX);
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Owned before the result is checked, because SQLite usually returns a handle even on failure
    // and it must be closed. The error text is copied while the handle is still open.
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        return fail(error_text(raw));
    }
    if (options.cache_statements) {
        connection.cache_ = std::make_shared<StatementCache>();
    }
    // Codes now carry detail above the low byte, so a comparison with a primary code must mask
    // with 0xff first.
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
    if (options.read_only_uri) {
        return connection;
    }
    // Debian's SQLite leaves foreign keys off; the cascade from sessions to assessments needs them.
    TRY(connection.execute_batch("PRAGMA foreign_keys = ON"));
    return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The old connection's idle statements are finalized before its handle is replaced; left
        // open, they would keep SQLite from freeing it.
        close_cache();
        cache_ = std::move(other.cache_);
        db_ = std::move(other.db_);
    }
    return *this;
}

// The body runs before the members are destroyed, so idle statements go before the handle closes.
Connection::~Connection() { close_cache(); }

void Connection::close_cache() {
    // Null after a move and on connections opened without a cache.
    if (cache_) {
        cache_->close();
        cache_.reset();
    }
}

Result<Statement> Connection::prepare(std::string_view sql, std::string_view* tail) {
    // A caller that asks for the tail always gets a fresh compilation, neither taken from the
    // cache nor kept in it.
    const bool cached = cache_ && tail == nullptr;
    if (cached) {
        if (sqlite3_stmt* kept = cache_->take(sql)) {
            return Statement(db_.get(), kept, cache_);
        }
    }
    sqlite3_stmt* raw = nullptr;
    const char* rest = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &rest);
    // Owned without the cache at first, so the error returns below finalize the handle.
    Statement statement(db_.get(), raw);
    if (rc != SQLITE_OK) {
        return fail(prepare_error_text(db_.get(), sql));
    }
    // SQLite reports success with no statement for a text of only white space or comments.
    if (raw == nullptr) {
        return fail("The SQL text holds no statement");
    }
    if (tail != nullptr) {
        *tail = sql.substr(static_cast<std::size_t>(rest - sql.data()));
    }
    // Kept only when the statement is the whole text, so the text it is kept under names it.
    if (cached && sqlite3_sql(raw) == sql) {
        // "SELECT 1; " with a trailing space is not kept, since SQLite's own copy ends at the
        // semicolon. Releasing the handle passes it to the new Statement, so it is not finalized
        // twice.
        return Statement(db_.get(), statement.release(), cache_);
    }
    return statement;
}

// The count covers the latest INSERT, UPDATE or DELETE on the connection; after another kind of
// statement, such as CREATE TABLE, it is still that of the earlier write.
Result<std::int64_t> Connection::execute(std::string_view sql, const std::vector<SqlValue>& values) {
    auto statement = TRY(prepare(sql));
    TRY(statement.bind_all(values));
    TRY(statement.run());
    return changes();
}

Result<void> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminated string.
    const std::string text(sql);
    char* message = nullptr;
    // Runs the statements in order and stops at the first failure. What ran before it stays done
    // unless the text or the caller opened a transaction.
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string error = message != nullptr ? message : error_text(db_.get());
        // The message is SQLite's allocation and is freed after the copy; freeing null does
        // nothing.
        sqlite3_free(message);
        return fail(std::move(error));
    }
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
// SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    // Replaces the timeout set in open; zero or less makes a locked database fail at once.
    sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
}

}  // namespace tessaroke::sqlite
