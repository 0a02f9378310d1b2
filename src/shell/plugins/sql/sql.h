#pragma once
// The SQL feature module: the front end's own connections to SQLite files in the
// application configuration folder, with migrations applied when a database is loaded.
//
// Commands ("plugin:sql|<name>"): load {db} -> db; select {db, query, values} -> rows;
// execute {db, query, values} -> {rowsAffected, lastInsertId}; close {db?} -> true.
// Settings: {"preload": ["sqlite:<file>", ...]} are loaded during the module's set-up.
// Only the URLs given migrations are opened.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "sqlite/guard.h"
#include "sqlite/migration.h"

namespace tessaroke::shell::plugins::sql {

using sqlite::Migration;

class SqlPlugin final : public Plugin {
public:
    // Migrations keyed by database URL ("sqlite:tessaroke.db"): those URLs are the only ones
    // loaded. A statement still running after `time_bound` is interrupted; a result past
    // `max_result_bytes` fails the call.
    explicit SqlPlugin(std::map<std::string, std::vector<Migration>> migrations = {},
                       std::chrono::milliseconds time_bound = sqlite::kStatementTimeBound,
                       std::size_t max_result_bytes = sqlite::kMaxResultBytes);
    ~SqlPlugin() override;

    std::string name() const override { return "sql"; }
    std::map<std::string, ModuleCommand> commands() override;
    Result<void> setup(const AppHandle& app, const Json& settings) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tessaroke::shell::plugins::sql
