#pragma once
// Statements the front end composes, run on the back end's connection under the guard of
// front-end statements (see database/guard.h).

#include <chrono>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"
#include "sqlite/guard.h"

namespace tessaroke::database {

// Runs one statement with its values bound by position; returns one object per result row,
// keys in ascending order (a repeated column name keeps the later value). A statement still
// running after `time_bound` is interrupted.
Result<std::vector<nlohmann::json>> execute_sql_query(std::string_view sql, const std::vector<nlohmann::json>& params,
                                                      std::chrono::milliseconds time_bound = sqlite::kStatementTimeBound);
// The same rows as the compact JSON text of their array, written without building them first.
Result<std::string> execute_sql_query_text(std::string_view sql, const std::vector<nlohmann::json>& params,
                                           std::chrono::milliseconds time_bound = sqlite::kStatementTimeBound);

}  // namespace tessaroke::database
