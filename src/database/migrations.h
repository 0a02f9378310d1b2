#pragma once
// The schema of the local database, as the ordered list of twenty forward migrations that the
// SQL feature module applies for "sqlite:tessaroke.db".

#include <string_view>
#include <vector>

#include "sqlite/migration.h"

namespace tessaroke::database {

inline constexpr std::string_view kDatabaseUrl = "sqlite:tessaroke.db";

const std::vector<sqlite::Migration>& migrations();

}  // namespace tessaroke::database
