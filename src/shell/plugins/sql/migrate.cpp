/*
 * Brings a database up to a list of SQL migrations, using a table in the same database to tell
 * which have run. A database with a version newer than the list is turned away first; then the
 * table is created if needed and the list is walked in version order. Each entry is hashed and
 * compared with its record: a match is skipped, a mismatch stops the run, and an entry with no
 * record is executed and recorded in one transaction.
 */
#include "shell/plugins/sql/migrate.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/time.h"
#include "sqlite/guard.h"
#include "sqlite/transaction.h"

namespace tessaroke::shell::plugins::sql {
namespace {

using sqlite::Connection;

// Two lowercase digits per byte, so SHA-256 gives 64 characters; the padding turns byte 10 into
// "0a". The hash covers the raw text, so even a changed space or comment in a migration alters it.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

Result<void> create_bookkeeping(Connection& connection) {
    return connection.execute_batch(fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
        "installed_on INTEGER NOT NULL, success INTEGER NOT NULL, checksum TEXT NOT NULL, "
        "execution_time INTEGER NOT NULL)",
        sqlite::kMigrationTable));
}

// The checksum recorded for a version, if it was applied.
Result<std::optional<std::string>> recorded_checksum(Connection& connection, std::int64_t version) {
    auto statement = TRY(connection.prepare(
        fmt::format("SELECT checksum FROM {} WHERE version = ? AND success = 1", sqlite::kMigrationTable)));
    TRY(statement.bind_all({version}));
    // No row means the version is not recorded as applied, which is a normal answer and not an
    // error.
    if (!TRY(statement.step())) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(TRY(statement.text(0)));
}

Result<void> apply_one(Connection& connection, const Migration& migration, const std::string& checksum) {
    // A steady clock, so setting the system time cannot distort the duration. The span includes
    // waiting for the transaction to begin but not the insert or the commit; it is stored in
    // nanoseconds, while installed_on is in milliseconds.
    const auto started = std::chrono::steady_clock::now();
    auto transaction = TRY(sqlite::Transaction::begin(connection));
    // Inside the lambda a failing TRY leaves only the lambda, so script, insert and commit errors
    // all reach the message below that names the migration. The script must not commit by itself,
    // or it would be parted from its record.
    auto applied = [&]() -> Result<void> {
        TRY(connection.execute_batch(migration.sql));
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
        TRY(connection.execute(fmt::format("INSERT INTO {} (version, description, installed_on, success, checksum, "
                                           "execution_time) VALUES (?, ?, ?, 1, ?, ?)",
                                           sqlite::kMigrationTable),
                               {migration.version, migration.description, common::now_millis(), checksum,
                                static_cast<std::int64_t>(elapsed)}));
        return transaction.commit();
    }();
    if (!applied) {
        return fail(fmt::format("migration {} ({}) failed: {}", migration.version, migration.description,
                                applied.error()));
    }
    return {};
}

}  // namespace

Result<void> apply_migrations(Connection& connection, const std::vector<Migration>& migrations) {
    // Comes before create_bookkeeping so that a refused database is not written to.
    if (const auto newer = TRY(sqlite::newer_migration(connection, sqlite::highest_version(migrations)))) {
        return fail(sqlite::newer_database_text(*newer));
    }
    TRY(create_bookkeeping(connection));
    std::vector<const Migration*> ordered;
    for (const auto& migration : migrations) {
        ordered.push_back(&migration);
    }
    // With versions 2, 1, 2 the order becomes 1, 2, 2, equal versions keeping their list order.
    // The second 2 then meets the first one's record: the same text is skipped, a different text
    // is an error.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Migration* a, const Migration* b) { return a->version < b->version; });
    // Stops at the first failure, but earlier commits stay: if 3 fails after 1 and 2, the next run
    // skips those and tries 3 again. A gap is filled too: with 1 and 3 recorded, a listed 2 still
    // runs.
    for (const Migration* migration : ordered) {
        const std::string checksum = sha256_hex(migration->sql);
        const auto recorded = TRY(recorded_checksum(connection, migration->version));
        if (recorded) {
            if (*recorded != checksum) {
                return fail(fmt::format("migration {} was previously applied but has been modified",
                                        migration->version));
            }
            continue;
        }
        TRY(apply_one(connection, *migration, checksum));
    }
    return {};
}

}  // namespace tessaroke::shell::plugins::sql
