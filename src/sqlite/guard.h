#pragma once
// The guard of statements that arrive from the front end (raw statements and the SQL feature
// module): one statement per text, run under an authorizer that refuses ATTACH, DETACH,
// extension loading, VACUUM INTO, schema changes and writes to the migration bookkeeping.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sqlite/sqlite.h"
#include "result.h"

namespace tessaroke::sqlite {

// The SQL feature module's record of applied migrations, inside the database file.
inline constexpr std::string_view kMigrationTable = "_tessaroke_migrations";

// Installed on a connection for as long as it lives; the connection must outlive it.
class FrontEndGuard {
public:
    explicit FrontEndGuard(sqlite3* db);
    ~FrontEndGuard();
    FrontEndGuard(const FrontEndGuard&) = delete;
    FrontEndGuard& operator=(const FrontEndGuard&) = delete;

    // Prepares the single statement of `sql`; text holding a second statement is refused.
    Result<Statement> prepare(Connection& connection, std::string_view sql);
    // Steps one row, turning a refusal met while running (VACUUM INTO) into its text.
    Result<bool> step(Statement& statement);

    struct State {
        bool running = false;
        std::string refusal;
    };

private:
    // The refusal noted by the authorizer, if any, else `error`.
    std::unexpected<std::string> refused_or(std::string error);

    sqlite3* db_;
    State state_;
};

// Values of a result column as JSON: NULL null, INTEGER integer, REAL number (non-finite null),
// TEXT string (invalid UTF-8 replaced), BLOB standard base64.
nlohmann::json column_json(const Statement& statement, int index);

}  // namespace tessaroke::sqlite
