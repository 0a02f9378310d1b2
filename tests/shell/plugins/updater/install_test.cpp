/*
 * Checks that an update replaces an executable by writing the new content to a staged file and
 * renaming it over the old one. install_executable is run as a whole, and StagedExecutable alone
 * to stop between the two steps. Success or failure, the folder must list the same names
 * afterwards, so no staged copy stays behind.
 */
#include <gtest/gtest.h>

#include "shell/plugins/updater/install.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::shell::plugins::updater {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Names in the folder, so a leftover staged copy shows.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to compare equal to a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Install, NewExecutableTakesThePlaceAndModeOfTheOld) {
    testing::TempHome home;
    const fs::path app = home.root() / "bin" / "tessaroke";
    write_file(app, "old");
    // An unusual mode for a new file, so finding it again after the install shows it was carried
    // over from the old executable.
    fs::permissions(app, fs::perms(0750));

    ASSERT_TRUE(install_executable(app, "new executable").has_value());
    EXPECT_EQ(read_file(app), "new executable");
    EXPECT_EQ(mode_of(app), 0750u);
    EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"tessaroke"});
}

TEST(Install, InterruptedBeforeTheRenameLeavesTheOldFile) {
    testing::TempHome home;
    const fs::path app = home.root() / "tessaroke";
    write_file(app, "old");
    {
        auto staged = StagedExecutable::write(app, "new");
        ASSERT_TRUE(staged) << staged.error();
        // Between the two steps both contents exist side by side, and the path users start still
        // holds the old one.
        EXPECT_EQ(read_file(staged->path()), "new");
        EXPECT_EQ(read_file(app), "old");
    }  // dropped without commit
    EXPECT_EQ(read_file(app), "old");
    EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"tessaroke"});
}

TEST(Install, FileThatCannotBeReplacedStaysAndNothingIsLeft) {
    testing::TempHome home;
    // A folder with content where the executable should be: the rename must fail.
    const fs::path app = home.root() / "tessaroke";
    write_file(app / "kept", "old");
    const auto installed = install_executable(app, "new");
    ASSERT_FALSE(installed);
    // Only the start is compared, because the reason after the colon comes from the system.
    EXPECT_TRUE(installed.error().starts_with("failed to install the update over \"" + app.string() + "\": "))
        << installed.error();
    EXPECT_EQ(read_file(app / "kept"), "old");
    EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"tessaroke"});

    const auto missing_folder = install_executable(home.root() / "absent" / "tessaroke", "new");
    ASSERT_FALSE(missing_folder);
    // A missing parent folder is an error; the install does not create it.
    EXPECT_FALSE(fs::exists(home.root() / "absent"));
}

}  // namespace
}  // namespace tessaroke::shell::plugins::updater
