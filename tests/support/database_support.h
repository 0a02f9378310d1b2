#pragma once
// Migrated database files and compact reads for tests of anything that records sessions.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "database/connection.h"
#include "database/migrations.h"
#include "shell/plugins/sql/migrate.h"

namespace tessaroke::testing {

// Opens a file and applies the first `count` migrations (all by default), as the SQL module does.
inline database::Connection migrated(const std::filesystem::path& path, std::size_t count = database::migrations().size()) {
    std::filesystem::create_directories(path.parent_path());
    auto connection = database::Connection::open(path);
    EXPECT_TRUE(connection.has_value()) << connection.error();
    (void)connection->execute_batch("PRAGMA synchronous = OFF");
    const auto& all = database::migrations();
    const std::vector<shell::plugins::sql::Migration> first(all.begin(), all.begin() + static_cast<long>(count));
    auto applied = shell::plugins::sql::apply_migrations(*connection, first);
    EXPECT_TRUE(applied.has_value()) << applied.error();
    return std::move(*connection);
}

// A fully migrated file, made once per test binary; copy it to start a test on a fresh schema.
inline const std::filesystem::path& migrated_template() {
    struct Template {
        Template() {
            char pattern[] = "/tmp/tessaroke-db-template-XXXXXX";
            folder = mkdtemp(pattern);
            file = folder / "template.db";
            migrated(file);
        }
        ~Template() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        std::filesystem::path folder;
        std::filesystem::path file;
    };
    static const Template made;
    return made.file;
}

// A fresh migrated database at the database layer's path (in the test's home), opened by it.
inline void open_fresh_database() {
    database::reset_for_tests();
    const auto path = database::database_path();
    ASSERT_TRUE(path.has_value());
    std::filesystem::create_directories(path->parent_path());
    std::filesystem::copy_file(migrated_template(), *path);
    ASSERT_TRUE(database::init_database().has_value());
}

// Runs a statement and returns the first column of each row as text ("NULL" for null).
inline std::vector<std::string> column(database::Connection& connection, const std::string& sql) {
    std::vector<std::string> out;
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << statement.error();
    if (!statement) {
        return out;
    }
    while (statement->step().value_or(false)) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->raw(), 0));
        out.emplace_back(text != nullptr ? text : "NULL");
    }
    return out;
}

}  // namespace tessaroke::testing
