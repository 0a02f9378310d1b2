/*
 * Tests how the process plugin finds the running executable, replaces the process image and
 * answers its commands. A successful replacement does not return, so it runs in a forked child,
 * which the parent judges by exit status and a recorded file. The restart command is tried with a
 * missing executable, so that it fails and the test lives to read the error.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/plugins/process/process.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke::shell::plugins::process {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(Process, LaunchIsThisExecutableWithItsArguments) {
    const auto launch = current_launch();
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(launch->executable, fs::read_symlink("/proc/self/exe"));
    EXPECT_TRUE(launch->executable.is_absolute());
    // ctest starts the binary without arguments; a filter given by hand shows up here.
    for (const std::string& argument : launch->arguments) EXPECT_FALSE(argument.empty());
}

TEST(Process, RelaunchRunsTheExecutableWithTheSameArguments) {
    testing::TempHome home;
    const fs::path record = home.root() / "record";
    const fs::path script = home.root() / "app";
    // Ends each argument with a bar, so the space inside "two words" and the empty last argument
    // stay visible: the three arguments give "--browser|two words||".
    testing::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + "'\n");
    fs::permissions(script, fs::perms(0755));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // If relaunch comes back, _exit keeps the child from going on with the remaining tests or
    // running the parent's exit handlers, and its 127 fails the status check below.
    if (child == 0) {
        (void)relaunch({.executable = script, .arguments = {"--browser", "two words", ""}});
        ::_exit(127);  // only reached when the image could not be replaced
    }
    int status = 0;
    // Waiting also makes sure the script has finished writing before the record is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(record), "--browser|two words||");
}

TEST(Process, RestartOfAMissingExecutableIsAnErrorAndExitIsRefused) {
    testing::TempHome home;
    const fs::path missing = home.root() / "gone";
    shell::Builder builder;
    builder.plugin(std::make_unique<ProcessPlugin>(Launch{.executable = missing, .arguments = {}}));
    const shell::App app = builder.build(testing::test_context());

    const auto restarted = testing::invoke_and_wait(app.handle(), "plugin:process|restart", shell::Json::object());
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "cannot restart \"" + missing.string() + "\": No such file or directory (os error 2)");

    EXPECT_EQ(testing::invoke_and_wait(app.handle(), "plugin:process|exit", shell::Json::object()),
              std::unexpected(shell::Json("Command plugin:process|exit not allowed by ACL")));
    // The last argument is the window's label; from "other" the ACL answers, and the missing
    // executable is not mentioned.
    EXPECT_EQ(testing::invoke_and_wait(app.handle(), "plugin:process|restart", shell::Json::object(), "other"),
              std::unexpected(shell::Json("Command plugin:process|restart not allowed by ACL")));
}

}  // namespace
}  // namespace tessaroke::shell::plugins::process
