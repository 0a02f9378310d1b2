#pragma once
// Applying a list of migrations to a database, with a record of those applied kept in the
// file itself, so each runs once.

#include <vector>

#include "result.h"
#include "sqlite/migration.h"
#include "sqlite/sqlite.h"

namespace tessaroke::shell::plugins::sql {

using sqlite::Migration;

// Runs, in ascending version, each migration not yet recorded, each in a transaction of its
// own with its record. A file whose record holds a version above the list's highest was made
// by a newer build and is refused untouched. A recorded migration whose text has changed since is an error.
Result<void> apply_migrations(sqlite::Connection& connection, const std::vector<Migration>& migrations);

}  // namespace tessaroke::shell::plugins::sql
