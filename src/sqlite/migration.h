#pragma once
// A schema migration: data handed by its owner to whoever applies it.

#include <cstdint>
#include <string>
#include <vector>

namespace tessaroke::sqlite {

enum class MigrationKind { Up };

struct Migration {
    std::int64_t version = 0;
    std::string description;
    std::string sql;  // one or more statements separated by semicolons
    MigrationKind kind = MigrationKind::Up;
};

// The highest version in `migrations`; 0 for none.
inline std::int64_t highest_version(const std::vector<Migration>& migrations) {
    std::int64_t highest = 0;
    for (const auto& migration : migrations) {
        highest = migration.version > highest ? migration.version : highest;
    }
    return highest;
}

}  // namespace tessaroke::sqlite
