#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "database/connection.h"
#include "support/temp_home.h"

namespace tessaroke::database {
namespace {

namespace fs = std::filesystem;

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
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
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
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            const fs::path file = path->string() + suffix;
            if (fs::exists(file)) {
                EXPECT_EQ(mode_of(file), 0600u) << file;
            }
        }
        reset_for_tests();
    }
}

}  // namespace
}  // namespace tessaroke::database
