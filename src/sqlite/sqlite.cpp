#include "sqlite/sqlite.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

namespace tessaroke::sqlite {
namespace {

constexpr int kBusyTimeoutMs = 5000;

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

SqlValue sql_value(const std::optional<std::string>& text) {
    return text ? SqlValue(*text) : SqlValue(std::monostate{});
}

SqlValue sql_value(const std::optional<std::int64_t>& number) {
    return number ? SqlValue(*number) : SqlValue(std::monostate{});
}

std::string error_text(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

std::string prepare_error_text(sqlite3* db, std::string_view sql) {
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
    if (values.size() != static_cast<std::size_t>(needed)) {
        return fail(parameter_count_text(values.size(), needed));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        TRY(bind(static_cast<int>(i) + 1, values[i]));
    }
    return {};
}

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
    return std::optional<bool>(*number != 0);
}

// ---- Connection ----

void ConnectionDeleter::operator()(sqlite3* db) const {
    {
        auto& open = open_connections();
        std::lock_guard lock(open.mutex);
        open.connections.erase(db);
    }
    sqlite3_close_v2(db);
}

Connection::Connection(sqlite3* db) : db_(db) {
    if (db != nullptr) {
        auto& open = open_connections();
        std::lock_guard lock(open.mutex);
        open.connections.insert(db);
    }
}

void interrupt_all() {
    auto& open = open_connections();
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
    const int access = options.read_only_uri ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int flags = access | (options.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX);
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        return fail(error_text(raw));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (options.read_only_uri) {
        return connection;
    }
    // Debian's SQLite leaves foreign keys off; the cascade from sessions to assessments needs them.
    TRY(connection.execute_batch("PRAGMA foreign_keys = ON"));
    return connection;
}

Result<Statement> Connection::prepare(std::string_view sql, std::string_view* tail) {
    sqlite3_stmt* raw = nullptr;
    const char* rest = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &rest);
    Statement statement(db_.get(), raw);
    if (rc != SQLITE_OK) {
        return fail(prepare_error_text(db_.get(), sql));
    }
    if (raw == nullptr) {
        return fail("The SQL text holds no statement");
    }
    if (tail != nullptr) {
        *tail = sql.substr(static_cast<std::size_t>(rest - sql.data()));
    }
    return statement;
}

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
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string error = message != nullptr ? message : error_text(db_.get());
        sqlite3_free(message);
        return fail(std::move(error));
    }
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

}  // namespace tessaroke::sqlite
