/*
 * Checks how init_database treats what it finds on disk: the permission bits that the folder and
 * files end up with, and whether the database stays writable when its migration table is ahead of
 * this build. A case gets its own temporary home, lays out the files first and only then calls
 * init_database, since the outcome depends on what that call finds. reset_for_tests runs at both
 * ends of a case, so that the state the database layer keeps between calls does not carry over
 * into the next one.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "database/connection.h"
#include "database/migrations.h"
#include "database/sessions.h"
#include "sqlite/guard.h"
#include "support/database_support.h"
#include "support/temp_home.h"

namespace tessaroke::database {
namespace {

namespace fs = std::filesystem;

// The mask 07777 drops the file type bits, so a folder and a regular file both compare against
// plain permissions. Setuid, setgid and sticky stay in, so a result of 0700 also says that none of
// them is set. If stat fails, the test is marked failed with the path and the zeroed struct gives
// 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The database holds the user's prompts and code: the folder and every file of it are the
// user's alone, also when an older version left them open to everyone.
TEST(DatabaseModes, TheDatabaseAndItsFolderAreTheOwnersAlone) {
    const struct {
        const char* name;
        bool existing;  // folder 0755 and files 0644 before the open
    } cases[] = {{"fresh", false}, {"left open by an older version", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_for_tests();
        tessaroke::testing::TempHome home;
        const auto path = database_path();
        ASSERT_TRUE(path.has_value());
        const fs::path folder = path->parent_path();
        if (c.existing) {
            fs::create_directories(folder);
            // Set outright, because the mode create_directories leaves depends on the umask and
            // could already be tighter than the case needs.
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
            // Both files are left at zero length, which SQLite takes as a new database and as a
            // journal with nothing to roll back, so the open can still succeed.
            for (const char* suffix : {"", "-journal"}) {
                const fs::path file = path->string() + suffix;
                { std::FILE* made = std::fopen(file.c_str(), "w"); ASSERT_NE(made, nullptr); std::fclose(made); }
                ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
            }
        }
        const auto opened = init_database();
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(*path), 0600u);
        // Which side files exist depends on the journal mode and on what the open wrote, so only
        // those present are checked. This has to come before the reset, as SQLite removes the -wal
        // and -shm files when the last connection closes.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            const fs::path file = path->string() + suffix;
            if (fs::exists(file)) {
                EXPECT_EQ(mode_of(file), 0600u) << file;
            }
        }
        reset_for_tests();
    }
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file a newer build migrated past this build's last version is not this build's to change:
// the back end opens it read-only and says why; a file of this build's schema stays writable.
TEST(DatabaseModes, AFileMadeByANewerBuildIsOpenedReadOnly) {
    // One past the last version this build knows: with a highest version of 12 this would be 13.
    const std::int64_t future = sqlite::highest_version(migrations()) + 1;
    for (const bool newer : {false, true}) {
        SCOPED_TRACE(newer ? "one migration past this build's" : "this build's schema");
        reset_for_tests();
        tessaroke::testing::TempHome home;
        const auto path = database_path();
        ASSERT_TRUE(path.has_value());
        fs::create_directories(path->parent_path());
        fs::copy_file(tessaroke::testing::migrated_template(), *path);
        // The connection lives only in this block, so it is gone before the snapshot below is
        // taken.
        if (newer) {
            auto db = Connection::open(*path);
            ASSERT_TRUE(db.has_value());
            ASSERT_TRUE(db->execute(fmt::format("INSERT INTO {} (version, description, installed_on, success, checksum, "
                                                "execution_time) VALUES (?, 'from a newer build', 1, 1, 'x', 0)",
                                                sqlite::kMigrationTable),
                                    {future})
                            .has_value());
        }
        const std::string before = bytes_of(*path);

        const auto opened = init_database();
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // Opening succeeds in both cases; the difference shows only in read_only_reason and in
        // this first write.
        const auto inserted = insert_session(
            {.provider = "codex", .project_name = "p", .session_id = "s1", .file_name = "f", .file_path = "/f", .file_size = 1});
        if (newer) {
            EXPECT_EQ(read_only_reason(),
                      fmt::format("The database was made by a newer version of Tessaroke (migration {}); it is opened "
                                  "read-only until that version runs again",
                                  future));
            ASSERT_FALSE(inserted.has_value());
            EXPECT_EQ(inserted.error(), "attempt to write a readonly database");
            // Reset before comparing, so that a change made while the layer lets go of the file
            // would be seen too.
            reset_for_tests();
            EXPECT_EQ(bytes_of(*path), before);
        } else {
            EXPECT_EQ(read_only_reason(), std::nullopt);
            EXPECT_TRUE(inserted.has_value()) << inserted.error();
        }
        reset_for_tests();
    }
}

}  // namespace
}  // namespace tessaroke::database
