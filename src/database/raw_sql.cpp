/*
 * Runs one SQL statement with JSON parameters and returns its rows as JSON objects or as finished
 * JSON text. Both public functions pass a row callback through `run_on_connection`, which holds
 * the connection, to `run_front_end_statement`, which prepares, binds and steps. Rows are handed
 * over one at a time from the live statement, so a callback must copy what it needs before it
 * returns. An error at any stage discards the rows gathered so far.
 */
#include "database/raw_sql.h"

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "database/connection.h"
#include "sqlite/guard.h"

namespace tessaroke::database {
namespace {

using sqlite::column_json;
using sqlite::FrontEndGuard;

SqlValue to_sql(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        return std::int64_t{value.get<bool>() ? 1 : 0};
    case nlohmann::json::value_t::number_integer:
        return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        // SQLite integers are signed 64-bit. 9223372036854775807 still binds as an integer;
        // 9223372036854775808 and above bind as a double, which may round the value.
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number);
        }
        return static_cast<double>(number);
    }
    case nlohmann::json::value_t::number_float:
        return value.get<double>();
    case nlohmann::json::value_t::string:
        return value.get<std::string>();
    default:  // null, arrays and objects
        return std::monostate{};
    }
}

// Runs the front end's statement under the guard (the layer's own statements never are),
// handing each row, counted against the call's budget, to `take`.
Result<void> run_front_end_statement(Connection& connection, std::string_view sql,
                                     const std::vector<nlohmann::json>& params, std::chrono::milliseconds time_bound,
                                     const std::function<void(const sqlite::Statement&)>& take) {
    // Declared before the statement so that it outlives it: locals are destroyed in reverse order.
    FrontEndGuard front_end(connection.raw(), time_bound);
    auto statement = TRY(front_end.prepare(connection, sql));
    std::vector<SqlValue> values;
    values.reserve(params.size());
    for (const auto& param : params) {
        values.push_back(to_sql(param));
    }
    TRY(statement.bind_all(values));

    sqlite::ResultBudget budget(connection.raw());
    // Each row is charged to the budget before `take` sees it, so a row that the budget refuses is
    // never added to the output.
    while (TRY(budget.checked(front_end.step(statement)))) {
        TRY(budget.take_row(statement));
        take(statement);
    }
    return {};
}

// The statement on the layer's connection; no transaction may stay open after it.
Result<void> run_on_connection(std::string_view sql, const std::vector<nlohmann::json>& params,
                               std::chrono::milliseconds time_bound,
                               const std::function<void(const sqlite::Statement&)>& take) {
    auto guard = TRY(detail::connected());
    Connection& connection = *guard.connection();
    // The result is kept rather than unwrapped, so that the open-transaction check also runs after
    // a failed statement. If both fail, the caller gets the error of the check.
    auto ran = run_front_end_statement(connection, sql, params, time_bound, take);
    TRY(sqlite::refuse_open_transaction(connection));
    return ran;
}

}  // namespace

Result<std::vector<nlohmann::json>> execute_sql_query(std::string_view sql, const std::vector<nlohmann::json>& params,
                                                      std::chrono::milliseconds time_bound) {
    std::vector<nlohmann::json> rows;
    TRY(run_on_connection(sql, params, time_bound, [&](const sqlite::Statement& statement) {
        nlohmann::json row = nlohmann::json::object();
        for (int i = 0; i < statement.column_count(); ++i) {
            row[statement.column_name(i)] = column_json(statement, i);
        }
        rows.push_back(std::move(row));
    }));
    return rows;
}

Result<std::string> execute_sql_query_text(std::string_view sql, const std::vector<nlohmann::json>& params,
                                           std::chrono::milliseconds time_bound) {
    std::string text = "[";
    std::optional<sqlite::RowWriter> writer;
    TRY(run_on_connection(sql, params, time_bound, [&](const sqlite::Statement& statement) {
        // The writer is built from the first row's statement, and its presence also tells that a
        // comma is due. No rows give "[]"; two rows give "[", row, ",", row, "]".
        if (writer) {
            text += ',';
        } else {
            writer.emplace(statement);
        }
        writer->append(statement, text);
    }));
    text += ']';
    return text;
}

}  // namespace tessaroke::database
