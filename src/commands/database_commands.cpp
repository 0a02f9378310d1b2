#include "commands/database_commands.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/names.h"
#include "database/connection.h"
#include "database/raw_sql.h"
#include "logging/logging.h"

namespace tessaroke::commands {
namespace {

struct ClearStatements {
    std::string_view count_metrics;
    std::string_view count_sessions;
    std::string_view delete_metrics;
    std::string_view delete_sessions;
};

constexpr ClearStatements kClearAll{
    "SELECT COUNT(*) as count FROM session_metrics",
    "SELECT COUNT(*) as count FROM agent_sessions",
    "DELETE FROM session_metrics",
    "DELETE FROM agent_sessions",
};

// Metrics go first: they are found through the provider's session rows.
constexpr ClearStatements kClearProvider{
    "SELECT COUNT(*) as count FROM session_metrics sm\n"
    "         JOIN agent_sessions s ON sm.session_id = s.session_id\n"
    "         WHERE s.provider = ?",
    "SELECT COUNT(*) as count FROM agent_sessions WHERE provider = ?",
    "DELETE FROM session_metrics WHERE session_id IN\n"
    "         (SELECT session_id FROM agent_sessions WHERE provider = ?)",
    "DELETE FROM agent_sessions WHERE provider = ?",
};

// The first row's integer, or 0 when there is none.
Result<std::int64_t> count_of(database::Connection& connection, std::string_view sql,
                              const std::vector<database::SqlValue>& values) {
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind_all(values));
    if (!TRY(statement.step()) || statement.column_type(0) != SQLITE_INTEGER) {
        return 0;
    }
    return statement.integer(0);
}

struct Counts {
    std::int64_t metrics = 0;
    std::int64_t sessions = 0;
};

// Counts and deletes in one transaction, so a failure leaves every row in place and the counts
// are those of the rows deleted.
Result<Counts> clear_sessions(const ClearStatements& statements, const std::vector<database::SqlValue>& values) {
    return database::with_connection_mut([&](database::Connection& connection) -> Result<Counts> {
        auto transaction = TRY(database::Transaction::begin(connection, database::Transaction::Mode::immediate));
        Counts counts;
        counts.metrics = TRY(count_of(connection, statements.count_metrics, values));
        counts.sessions = TRY(count_of(connection, statements.count_sessions, values));
        TRY(connection.execute(statements.delete_metrics, values));
        TRY(connection.execute(statements.delete_sessions, values));
        TRY(transaction.commit());
        return counts;
    });
}

void report(std::string_view log_name, const std::string& message) {
    (void)logging::log_provider_event(log_name, "INFO", message);  // a lost line does not undo the clear
    fmt::print("{}\n", message);
}

}  // namespace

CommandResult execute_sql(const Call& call) {
    const std::string sql = TRY(call.text("sql"));
    const auto params = TRY(call.json_list("params"));
    // Thousands of rows for a session list: written as text at once, never built as values.
    return shell::raw_json(TRY(database::execute_sql_query_text(sql, params)));
}

CommandResult clear_all_sessions(const Call& /*call*/) {
    const Counts counts = TRY(clear_sessions(kClearAll, {}));
    std::string message =
        fmt::format("Cleared {} session metrics and {} sessions from database", counts.metrics, counts.sessions);
    report("system", message);
    return nlohmann::ordered_json(std::move(message));
}

CommandResult clear_provider_sessions(const Call& call) {
    const std::string provider_id = TRY(call.text("providerId"));
    // The id names the log the message goes to.
    TRY(common::check_provider_id(provider_id));
    const Counts counts = TRY(clear_sessions(kClearProvider, {provider_id}));
    std::string message = fmt::format("Cleared {} session metrics and {} sessions for provider '{}'", counts.metrics,
                                      counts.sessions, provider_id);
    report(provider_id, message);
    return nlohmann::ordered_json(std::move(message));
}

}  // namespace tessaroke::commands
