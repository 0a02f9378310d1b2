/*
 * Lets the front end query SQLite files through four commands that share one map from URL to open
 * database. A load checks the URL, opens the file, settles its schema and only then enters it in
 * the map; select and execute look the entry up and run one statement on it; close takes entries
 * out. The map has one mutex and each database its own, so a long statement holds up its own
 * database and not lookups of others. Failures travel as Result and become JSON strings at the
 * command boundary.
 */
#include "shell/plugins/sql/sql.h"

#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/names.h"
#include "shell/plugins/sql/migrate.h"
#include "sqlite/guard.h"
#include "sqlite/sqlite.h"

namespace tessaroke::shell::plugins::sql {
namespace {

using sqlite::Connection;
using sqlite::SqlValue;

constexpr std::string_view kScheme = "sqlite:";

// One loaded database; the mutex serialises the commands that use it.
struct Database {
    // The guard takes its handle from the member, not from `opened`, which has been moved from by
    // then. Members are built in declaration order, so `connection` must stay declared before
    // `guard`.
    Database(Connection opened, std::chrono::milliseconds time_bound, std::size_t result_limit)
        : connection(std::move(opened)), guard(connection.raw(), time_bound), max_result_bytes(result_limit) {}
    std::mutex mutex;
    Connection connection;
    sqlite::FrontEndGuard guard;  // declared after the connection, so removed before it closes
    std::size_t max_result_bytes;
};

// The front end receives a failure as a bare JSON string, not as an object.
InvokeResult error(std::string text) { return std::unexpected(Json(std::move(text))); }

std::string arg_error(const Invocation& call, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, call.command, expected);
}

// Arguments that are no object, a missing key and a value of another type all end in the same
// message, so callers need no checks of their own.
Result<std::string> text_arg(const Invocation& call, const char* key) {
    const auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
    if (it == call.args.end() || !it->is_string()) {
        return fail(arg_error(call, key, "a string"));
    }
    return it->get<std::string>();
}

// Absent and null both mean "not given", but a wrong type is an error. For close this matters:
// {"db": 5} fails instead of being taken as a request to close everything.
Result<std::optional<std::string>> optional_text_arg(const Invocation& call, const char* key) {
    const auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
    if (it == call.args.end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        return fail(arg_error(call, key, "a string"));
    }
    return std::optional<std::string>(it->get<std::string>());
}

// Maps a JSON value to a type SQLite can bind. No case fails: what has no direct counterpart is
// converted, or bound as null by the default branch.
SqlValue to_sql(const Json& value) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return std::int64_t{value.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
        return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        // SQLite integers are signed 64-bit. 9223372036854775807 still fits and stays an integer;
        // 9223372036854775808 would turn negative in a plain cast, so it is bound as a double,
        // with a double's precision.
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number);
        }
        return static_cast<double>(number);
    }
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return value.get<std::string>();
    // The replace handler puts a substitute character where a string holds invalid UTF-8; with the
    // default handler dump would throw out of the command.
    case Json::value_t::array:
    case Json::value_t::object:
        // Structured values are stored as their JSON text.
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    default:
        return std::monostate{};
    }
}

// Keeps the order of the array, which is the order handed to the statement's binding. A missing or
// null `values` gives an empty list, so a query without parameters can leave it out.
Result<std::vector<SqlValue>> values_arg(const Invocation& call) {
    const auto it = call.args.is_object() ? call.args.find("values") : call.args.end();
    std::vector<SqlValue> values;
    if (it == call.args.end() || it->is_null()) {
        return values;
    }
    if (!it->is_array()) {
        return fail(arg_error(call, "values", "an array"));
    }
    for (const auto& value : *it) {
        values.push_back(to_sql(value));
    }
    return values;
}

// Only "sqlite:<name>" with a plain file name: the file always lies in the config folder.
Result<std::string> file_name_of(std::string_view url) {
    // The prefix test must come first: it proves the text is long enough for substr, which throws
    // when the start lies past the end.
    if (!url.starts_with(kScheme) || !common::is_plain_file_name(url.substr(kScheme.size()))) {
        return fail(fmt::format("Invalid database URL: {} (expected sqlite:<file name>)", url));
    }
    return std::string(url.substr(kScheme.size()));
}

std::string not_loaded(std::string_view url) { return fmt::format("database {} not loaded", url); }

}  // namespace

// The constructor fills the migrations and the limits before any command exists, and they are read
// without a lock afterwards. `mutex` therefore guards `loaded` alone.
struct SqlPlugin::State {
    std::map<std::string, std::vector<Migration>> migrations;  // its keys are the only URLs opened
    std::chrono::milliseconds time_bound;
    std::size_t max_result_bytes = sqlite::kMaxResultBytes;
    std::mutex mutex;
    // Shared ownership lets a close drop the entry while a running call still holds the database;
    // the connection goes away with the last holder.
    std::map<std::string, std::shared_ptr<Database>, std::less<>> loaded;

    // Opens the database of `url` once, applying its migrations; later loads reuse it.
    Result<void> load(const AppHandle& app, const std::string& url) {
        // The form is checked before the lookup, so a malformed URL and a well-formed but unknown
        // one give different messages.
        const std::string name = TRY(file_name_of(url));
        // Any other plain name would make a file beside the real one: "tessaroke.db-wal",
        // ":memory:", a stray copy.
        const auto known = migrations.find(url);
        if (known == migrations.end()) {
            return fail(fmt::format("Unknown database: {}", url));
        }
        // Held through opening and migrating, so two loads of one URL cannot both migrate it.
        // Lookups in get wait for that time too.
        std::lock_guard lock(mutex);
        if (loaded.contains(url)) {
            return {};
        }
        const auto folder = app.app_config_dir();
        if (auto made = common::create_dirs(folder, 0777); !made) {
            return fail(made.error());
        }
        auto connection = TRY(Connection::open(folder / name));
        // A newer build made the file: its schema is not ours to change, so nothing is migrated
        // and the front end gets a connection that cannot write either.
        if (const auto newer = TRY(sqlite::newer_migration(connection, sqlite::highest_version(known->second)))) {
            fmt::print(stderr, "{}\n", sqlite::newer_database_text(*newer));
            // The assignment replaces the first connection, so what enters the map below is the
            // read-only one.
            connection = TRY(Connection::open(folder / name, sqlite::OpenOptions{.read_only = true}));
        } else {
            // A failed migration returns before the map is touched: the URL stays not loaded, and
            // a later load starts again from the opening.
            TRY(apply_migrations(connection, known->second));
        }
        loaded.emplace(url, std::make_shared<Database>(std::move(connection), time_bound, max_result_bytes));
        return {};
    }

    // Returns a share of the database and lets go of the map's lock. Callers then take the
    // database's own mutex, so no statement runs under the map's lock.
    Result<std::shared_ptr<Database>> get(const std::string& url) {
        std::lock_guard lock(mutex);
        auto found = loaded.find(url);
        if (found == loaded.end()) {
            return fail(not_loaded(url));
        }
        return found->second;
    }
};

namespace {

// Runs the one statement of `query` to its end; rows as objects keyed by column name.
Result<Json> run_statement(Database& db, const std::string& query, const std::vector<SqlValue>& values,
                           bool collect_rows) {
    auto statement = TRY(db.guard.prepare(db.connection, query));
    TRY(statement.bind_all(values));
    Json rows = Json::array();
    // An execute collects no rows, so its values are not held to the budget.
    std::optional<sqlite::ResultBudget> budget;
    // The budget exists exactly when rows are collected, which is what allows the unchecked
    // `budget->` in the loop.
    if (collect_rows) {
        budget.emplace(db.connection.raw(), db.max_result_bytes);
    }
    const int columns = statement.column_count();
    // The step's result is true while there is a row. Execute passes over its rows instead of
    // stopping at the first, so a statement that returns rows while it writes still runs to its
    // end.
    while (TRY(budget ? budget->checked(db.guard.step(statement)) : db.guard.step(statement))) {
        if (!collect_rows) {
            continue;
        }
        // A refusal here ends the call before the row's JSON is built.
        TRY(budget->take_row(statement));
        Json row = Json::object();
        for (int i = 0; i < columns; ++i) {
            // Keyed by name, so of two columns with the same name the later one stays: SELECT 1 AS
            // a, 2 AS a gives {"a": 2}. An alias keeps both.
            row[statement.column_name(i)] = Json(sqlite::column_json(statement, i));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// One front-end call: its statement, then no transaction may stay open on the shared file.
Result<Json> run_call(Database& db, const std::string& query, const std::vector<SqlValue>& values, bool collect_rows) {
    // The result is held back rather than passed through TRY, so the transaction check also runs
    // after a failed statement. If both fail, the caller gets the check's error. The statement
    // itself is already destroyed when the check starts.
    auto rows = run_statement(db, query, values, collect_rows);
    TRY(sqlite::refuse_open_transaction(db.connection));
    return rows;
}

InvokeResult reply(Result<Json> result) {
    if (!result) {
        return error(std::move(result.error()));
    }
    return std::move(*result);
}

}  // namespace

SqlPlugin::SqlPlugin(std::map<std::string, std::vector<Migration>> migrations, std::chrono::milliseconds time_bound,
                     std::size_t max_result_bytes)
    : state_(std::make_shared<State>()) {
    state_->migrations = std::move(migrations);
    state_->time_bound = time_bound;
    state_->max_result_bytes = max_result_bytes;
}

SqlPlugin::~SqlPlugin() = default;

// No `preload` means nothing to do. A database that fails to load does not stop the ones after it;
// their messages are joined with "; " into one failure. An entry that is no string ends the set-up
// at once, and databases loaded before it stay loaded.
Result<void> SqlPlugin::setup(const AppHandle& app, const Json& settings) {
    const auto preload = settings.is_object() ? settings.find("preload") : settings.end();
    if (preload == settings.end()) {
        return {};
    }
    if (!preload->is_array()) {
        return fail("preload must be a list of database URLs");
    }
    std::string failures;
    for (const auto& url : *preload) {
        if (!url.is_string()) {
            return fail("preload must be a list of database URLs");
        }
        if (auto loaded = state_->load(app, url.get<std::string>()); !loaded) {
            failures += (failures.empty() ? "" : "; ") + loaded.error();
        }
    }
    if (!failures.empty()) {
        return fail(std::move(failures));
    }
    return {};
}

// Each handler holds its own share of the state, so the state lives as long as any handler does,
// even past the plugin object.
std::map<std::string, ModuleCommand> SqlPlugin::commands() {
    auto state = state_;
    return {
        {"load",
         [state](const AppHandle& app, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
             auto url = text_arg(call, "db");
             if (!url) {
                 return error(url.error());
             }
             if (auto loaded = state->load(app, *url); !loaded) {
                 return error(loaded.error());
             }
             // The URL goes back unchanged; it is the `db` value that the other commands expect.
             return Json(*url);
         }},
        {"select",
         [state](const AppHandle&, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
             // The inner lambda gives TRY a Result to return through; reply then turns either
             // outcome into the command's answer.
             auto run = [&]() -> Result<Json> {
                 const auto url = TRY(text_arg(call, "db"));
                 const auto query = TRY(text_arg(call, "query"));
                 const auto values = TRY(values_arg(call));
                 auto db = TRY(state->get(url));
                 // Declared after `db`, so it unlocks before `db` is released. After a concurrent
                 // close `db` can be the last holder, and the mutex must not be destroyed while
                 // locked.
                 std::lock_guard lock(db->mutex);
                 return run_call(*db, query, values, true);
             };
             return reply(run());
         }},
        {"execute",
         [state](const AppHandle&, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
             auto run = [&]() -> Result<Json> {
                 const auto url = TRY(text_arg(call, "db"));
                 const auto query = TRY(text_arg(call, "query"));
                 const auto values = TRY(values_arg(call));
                 auto db = TRY(state->get(url));
                 std::lock_guard lock(db->mutex);
                 sqlite3* raw = db->connection.raw();
                 // Read under the database's mutex, so no other command can move the counter in
                 // between. With 12 before and 12 after, the call changed nothing and reports 0;
                 // with 12 and 15 it reports the connection's change count.
                 const auto before = sqlite3_total_changes64(raw);
                 TRY(run_call(*db, query, values, false));
                 // A statement that changed nothing reports 0, not the count of an earlier one.
                 const std::int64_t affected = sqlite3_total_changes64(raw) != before ? db->connection.changes() : 0;
                 Json result = Json::object();
                 result["rowsAffected"] = affected;
                 result["lastInsertId"] = db->connection.last_insert_rowid();
                 return result;
             };
             return reply(run());
         }},
        {"close",
         [state](const AppHandle&, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
             auto url = optional_text_arg(call, "db");
             if (!url) {
                 return error(url.error());
             }
             std::shared_ptr<Database> closing;  // released after the lock, so a close never waits under it
             std::map<std::string, std::shared_ptr<Database>, std::less<>> all;
             {
                 // Covers only the inner block. The pointers declared outside it are destroyed
                 // after the unlock.
                 std::lock_guard lock(state->mutex);
                 if (*url) {
                     auto found = state->loaded.find(**url);
                     if (found == state->loaded.end()) {
                         return error(not_loaded(**url));
                     }
                     // Moved out first, so the erase destroys an empty pointer and not the
                     // database.
                     closing = std::move(found->second);
                     state->loaded.erase(found);
                 } else {
                     // Without a URL everything is closed; with nothing loaded this swaps two
                     // empty maps and still succeeds.
                     all.swap(state->loaded);
                 }
             }
             return Json(true);
         }},
    };
}

}  // namespace tessaroke::shell::plugins::sql
