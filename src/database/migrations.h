#pragma once
// The schema of the local database, as the ordered list of twenty forward migrations that the
// SQL feature module applies for "sqlite:tessaroke.db".

#include <memory>
#include <vector>

#include "shell/app.h"
#include "shell/plugins/sql/migration.h"

namespace tessaroke::database {

inline constexpr std::string_view kDatabaseUrl = "sqlite:tessaroke.db";

const std::vector<shell::plugins::sql::Migration>& migrations();

// The SQL feature module given these migrations for "sqlite:tessaroke.db", for the builder.
std::unique_ptr<shell::Plugin> sql_module();

}  // namespace tessaroke::database
