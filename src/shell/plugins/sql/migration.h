#pragma once
// A schema migration as the SQL feature module applies it.

#include <cstdint>
#include <string>

namespace tessaroke::shell::plugins::sql {

enum class MigrationKind { Up };

struct Migration {
    std::int64_t version = 0;
    std::string description;
    std::string sql;  // one or more statements separated by semicolons
    MigrationKind kind = MigrationKind::Up;
};

}  // namespace tessaroke::shell::plugins::sql
