#include <string>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/log_commands.h"
#include "commands/session_commands.h"
#include "commands/watchers.h"

namespace tessaroke::commands {
namespace {

// How the commands read their arguments: only the first unreadable argument is reported, an
// absent or null optional is no error, and keys a command does not read are ignored.
class CommandArgumentCases : public test::CommandTest {};

struct ArgumentCase {
    const char* name;
    CommandBody body;
    test::Json args;
    const char* error;  // the whole error text, or nullptr when the command's own work ran
};

TEST_F(CommandArgumentCases, FirstUnreadableArgumentEndsTheCall) {
    const ArgumentCase cases[] = {
        {"get_provider_logs", get_provider_logs, {{"provider", "claude-code"}}, nullptr},
        {"get_provider_logs", get_provider_logs, {{"maxLines", 5}},
         "invalid args `provider` for command `get_provider_logs`: command get_provider_logs missing required key "
         "provider"},
        {"get_activity_logs_command", get_activity_logs_command, {{"limit", -1}},
         "invalid args `limit` for command `get_activity_logs_command`: invalid value: integer `-1`, expected a "
         "non-negative integer"},
        {"get_activity_logs_command", get_activity_logs_command, {{"limit", nullptr}}, nullptr},
        {"start_claude_watcher", start_claude_watcher, {{"projects", "all"}},
         "invalid args `projects` for command `start_claude_watcher`: invalid type: string \"all\", expected a "
         "sequence"},
        // Runs, ignoring the extra key: it then fails on its own, for the unconfigured folder.
        {"start_claude_watcher", start_claude_watcher, {{"projects", test::Json::array()}, {"state", 1}},
         "Cannot start watcher: directory '' does not exist. Please install Claude Code or configure a valid "
         "directory."},
        {"get_session_content", get_session_content, test::Json::object(),
         "invalid args `provider` for command `get_session_content`: command get_session_content missing required "
         "key provider"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        const auto result = run(c.body, c.name, c.args);
        if (c.error == nullptr) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, test::Json::array());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace tessaroke::commands
