/*
 * Calls the log, update-host and open-folder commands and compares their replies and error texts.
 * Log entries are written by one command or by the logging module and read back through another,
 * so order, limits and levels are checked from the reader's side. The last test goes beyond the
 * process: it installs an opener script in the test home and waits for the file that script
 * writes.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/log_commands.h"
#include "logging/logging.h"

namespace tessaroke::commands {
namespace {

using test::Json;

class LogCommands : public test::CommandTest {
protected:
    // For calls that must succeed. The error is read only when the expectation fails, because the
    // streamed part is not evaluated otherwise; the test then goes on with the text "<failed>",
    // which matches none of the expected replies.
    Json ok(CommandBody body, const std::string& name, Json args = Json::object()) {
        auto result = run(body, name, std::move(args));
        EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
        return result.value_or(Json("<failed>"));
    }
};

// The timestamp is deliberately no date, so reading it back shows that the text is stored as
// given. No details are sent.
Json entry(const std::string& message) {
    return {{"timestamp", "free text"}, {"type", "note"}, {"provider", "codex"}, {"message", message}};
}

TEST_F(LogCommands, ActivityEntriesComeBackNewestFirstUpToTheLimit) {
    // With nothing logged yet the reply is an empty array, not null or an error.
    EXPECT_EQ(ok(get_activity_logs_command, "get_activity_logs_command"), Json::array());
    for (const char* message : {"first", "second", "third"}) {
        ok(add_activity_log_command, "add_activity_log_command", {{"entry", entry(message)}});
    }
    const Json all = ok(get_activity_logs_command, "get_activity_logs_command");
    ASSERT_EQ(all.size(), 3u);
    // Comparing the dumped text fixes the order of the keys as well as their values, and shows
    // that the details left out come back as null.
    EXPECT_EQ(all[0].dump(),
              R"({"timestamp":"free text","type":"note","provider":"codex","message":"third","details":null})");
    EXPECT_EQ(all[2]["message"], "first");
    EXPECT_EQ(ok(get_activity_logs_command, "get_activity_logs_command", {{"limit", 2u}}).size(), 2u);
    // A limit of 0 means no entries, not an unlimited reply.
    EXPECT_EQ(ok(get_activity_logs_command, "get_activity_logs_command", {{"limit", 0u}}), Json::array());

    // An entry missing one of its four texts is an argument error, and nothing is added.
    Json partial = entry("x");
    partial.erase("type");
    auto refused = run(add_activity_log_command, "add_activity_log_command", {{"entry", partial}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("invalid args `entry` for command `add_activity_log_command`: "));
    // Still the three entries from above: the refused one left no trace.
    EXPECT_EQ(ok(get_activity_logs_command, "get_activity_logs_command").size(), 3u);
}

TEST_F(LogCommands, ProviderLogsAreReadOnlyByKnownNames) {
    // A known name whose log has not been written gives an empty list.
    EXPECT_EQ(ok(get_provider_logs, "get_provider_logs", {{"provider", "github-copilot"}}), Json::array());

    ASSERT_TRUE(logging::log_provider_event("codex", "INFO", "one").has_value());
    ASSERT_TRUE(logging::log_provider_event("codex", "WARN", "two").has_value());
    // With two lines stored and room for one, the newer line "two" is kept.
    const Json codex = ok(get_provider_logs, "get_provider_logs", {{"provider", "codex"}, {"maxLines", 1u}});
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_EQ(codex[0]["message"], "two");
    EXPECT_EQ(codex[0]["level"], "WARN");

    for (const char* name : {"app", "system", "database", "upload-queue", "updater", "events", "cursor"}) {
        EXPECT_TRUE(run(get_provider_logs, "get_provider_logs", {{"provider", name}}).has_value()) << name;
    }
    // Names must match exactly: a path, another capital, a file ending, an empty name and an added
    // number are all refused.
    for (const char* name : {"../config", "Codex", "codex.log", "", "app.1"}) {
        auto refused = run(get_provider_logs, "get_provider_logs", {{"provider", name}});
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error(), std::string("Unknown log: ") + name);
    }
}

TEST_F(LogCommands, UpdaterEventsGoToTheUpdaterLog) {
    ASSERT_TRUE(run(log_updater_event_command, "log_updater_event_command", {{"level", "ERROR"}, {"message", "boom"}})
                    .has_value());
    ASSERT_TRUE(run(log_updater_event_command, "log_updater_event_command",
                    {{"level", "custom"}, {"message", "with details"}, {"details", {{"version", "1.2.3"}}}})
                    .has_value());
    const Json lines = ok(get_provider_logs, "get_provider_logs", {{"provider", "updater"}});
    ASSERT_EQ(lines.size(), 2u);
    // Lines come newest first, so the event logged first is at index 1. Its missing details read
    // back as null, while the level "custom" of the later event is kept as it was sent.
    EXPECT_EQ(lines[1]["level"], "ERROR");
    EXPECT_EQ(lines[1]["provider"], "updater");
    EXPECT_TRUE(lines[1]["details"].is_null());
    EXPECT_EQ(lines[0]["level"], "custom");
    EXPECT_EQ(lines[0]["details"], Json({{"version", "1.2.3"}}));
}

TEST_F(LogCommands, TheUpdateHostIsTheOneTheCheckAsks) {
    // The reply is the scheme and the host alone, with no path or closing slash.
    EXPECT_EQ(ok(get_update_host, "get_update_host"), Json(std::string("https://") + TESSAROKE_UPDATE_HOST));
}

TEST_F(LogCommands, OpenFolderRefusesAnythingButAnExistingAbsoluteFolder) {
    // Something that exists but is no folder, for the fourth case below.
    test::write_file(home_ / "notes.txt", "x");
    // Two checks are told apart by their messages. Relative paths, an unexpanded "~" and a web
    // address fail the test for an absolute path; the missing folder and the text file pass it and
    // fail the test for an existing folder.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"relative/folder", "Failed to open folder: \"relative/folder\" is not an absolute path"},
        {"~", "Failed to open folder: \"~\" is not an absolute path"},
        {(home_ / "missing").string(),
         "Failed to open folder: \"" + (home_ / "missing").string() + "\" is not an existing folder"},
        {(home_ / "notes.txt").string(),
         "Failed to open folder: \"" + (home_ / "notes.txt").string() + "\" is not an existing folder"},
        {"https://example.invalid/", "Failed to open folder: \"https://example.invalid/\" is not an absolute path"},
    };
    for (const auto& c : cases) {
        auto refused = run(open_folder_in_os, "open_folder_in_os", {{"path", c.path}});
        ASSERT_FALSE(refused.has_value()) << c.path;
        EXPECT_EQ(refused.error(), c.error);
    }
}

TEST_F(LogCommands, OpenFolderHandsTheFolderToTheDefaultOpener) {
    // A desktop whose default opener for folders records what it is given.
    const auto script = home_ / "opener.sh";
    // The script writes to a temporary name and then renames it, so the waiting loop below can't
    // find a half-written file.
    test::write_file(script,
                     "#!/bin/sh\nprintf '%s' \"$*\" > \"$HOME/opened.tmp\" && mv \"$HOME/opened.tmp\" \"$HOME/opened\"\n");
    // The desktop entry runs the script directly, so it needs its execute permission.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    test::write_file(home_ / ".local/share/applications/tessaroke-test-opener.desktop",
                     "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + script.string() +
                         " %u\nMimeType=inode/directory;\n");
    test::write_file(home_ / ".config/mimeapps.list",
                     "[Default Applications]\ninode/directory=tessaroke-test-opener.desktop\n");
    // The space in the name would come out as %20 if the opener were given the address undecoded.
    const auto folder = home_ / "my project";
    std::filesystem::create_directories(folder);

    ASSERT_EQ(ok(open_folder_in_os, "open_folder_in_os", {{"path", folder.string()}}), nullptr);
    const auto opened = home_ / "opened";
    // The opener runs on its own after the command returns, so this waits up to 1500 times 20 ms,
    // 30 seconds in all, and stops as soon as the file appears.
    for (int i = 0; i < 1500 && !std::filesystem::exists(opened); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Handed over as a file:// address; the opener's %u gives it back as the local path.
    EXPECT_EQ(test::read_file(opened), folder.string());
}

}  // namespace
}  // namespace tessaroke::commands
