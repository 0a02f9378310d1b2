#pragma once
// A schema migration: data handed by its owner to whoever applies it.

#include <cstdint>
#include <string>

namespace tessaroke::sqlite {

enum class MigrationKind { Up };

struct Migration {
    std::int64_t version = 0;
    std::string description;
    std::string sql;  // one or more statements separated by semicolons
    MigrationKind kind = MigrationKind::Up;
};

}  // namespace tessaroke::sqlite
