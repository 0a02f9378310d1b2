// A path holding a NUL is refused by every command that takes one, never cut at the NUL: the
// part before it names a real file or folder here, so a cut path would be answered.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "common/json.h"
#include "commands/browser_commands.h"
#include "commands/config_commands.h"
#include "commands/historical_commands.h"
#include "commands/log_commands.h"
#include "commands/session_commands.h"
#include "commands/watchers.h"

namespace tessaroke::commands {
namespace {

struct RefusedCall {
    const char* name;
    CommandBody body;
    test::Json args;
    std::string error;
};

class PathArguments : public test::CommandTest {
protected:
    template <std::size_t N>
    void expect_refused(const RefusedCall (&cases)[N]) const {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto result = run(c.body, c.name, c.args);
            ASSERT_FALSE(result.has_value()) << result->dump();
            EXPECT_EQ(result.error(), c.error);
        }
    }
};

std::string with_nul(const std::filesystem::path& before, const std::string& after = "/etc/passwd") {
    return before.string() + '\0' + after;
}

test::Json provider_config(const std::string& home_directory) {
    return {{"enabled", true},
            {"homeDirectory", home_directory},
            {"projectSelection", "ALL"},
            {"selectedProjects", test::Json::array()}};
}

std::string refused(const char* command, const char* key) {
    return fmt::format("invalid args `{}` for command `{}`: path contains a NUL byte", key, command);
}

TEST_F(PathArguments, ANulInAPathArgumentIsRefused) {
    const auto transcript = home_ / ".claude" / "projects" / "p" / "s.jsonl";
    test::write_file(transcript, "{}\n");
    const std::string home_config = "invalid value for field `homeDirectory`: path contains a NUL byte";
    const RefusedCall cases[] = {
        {"get_session_content", get_session_content,
         {{"provider", "claude-code"}, {"filePath", with_nul(transcript)}, {"sessionId", "s"}},
         refused("get_session_content", "filePath")},
        {"get_session_git_diff", get_session_git_diff,
         {{"cwd", with_nul(home_)}, {"firstCommitHash", "a"}, {"latestCommitHash", "b"}, {"isActive", false}},
         refused("get_session_git_diff", "cwd")},
        {"scan_context_files", scan_context_files, {{"cwd", with_nul(home_)}}, refused("scan_context_files", "cwd")},
        {"scan_claude_files", scan_claude_files, {{"cwd", with_nul(home_)}}, refused("scan_claude_files", "cwd")},
        {"check_directory_exists", check_directory_exists, {{"path", with_nul(home_, "/missing")}},
         refused("check_directory_exists", "path")},
        {"scan_projects_command", scan_projects_command,
         {{"providerId", "claude-code"}, {"directory", with_nul(home_ / ".claude")}},
         refused("scan_projects_command", "directory")},
        {"open_folder_in_os", open_folder_in_os, {{"path", with_nul(home_, "x")}}, refused("open_folder_in_os", "path")},
        {"save_provider_config_command", save_provider_config_command,
         {{"providerId", "claude-code"}, {"config", provider_config(with_nul(home_ / ".claude"))}},
         "invalid args `config` for command `save_provider_config_command`: " + home_config},
        // Log names are one of a fixed few, compared whole.
        {"get_provider_logs", get_provider_logs, {{"provider", "claude-code" + std::string(1, '\0') + "/x"}},
         "Unknown log: claude-code" + std::string(1, '\0') + "/x"},
    };
    expect_refused(cases);
    // Nothing was written for the refused configuration.
    EXPECT_FALSE(std::filesystem::exists(home_ / ".tessaroke" / "providers" / "claude-code.json"));
}

// A provider configuration file whose home folder holds a NUL: every command that starts from
// that folder refuses it with the reason, and the file stays as it is.
TEST_F(PathArguments, ANulInAConfiguredHomeFolderIsRefused) {
    open_database();
    const auto file = home_ / ".tessaroke" / "providers" / "claude-code.json";
    const std::string text = provider_config(with_nul(home_ / ".claude", "x")).dump();
    test::write_file(file, text);
    // A file's error points at the value it names.
    const auto at = common::member_value_position(text, "homeDirectory");
    ASSERT_TRUE(at.has_value());
    const std::string reason = fmt::format(
        "invalid value for field `homeDirectory`: path contains a NUL byte at line {} column {}", at->line, at->column);
    const RefusedCall cases[] = {
        {"load_provider_config_command", load_provider_config_command, {{"providerId", "claude-code"}}, reason},
        {"start_claude_watcher", start_claude_watcher, {{"projects", test::Json::array()}},
         "Failed to load provider config: " + reason},
        {"scan_historical_sessions", scan_historical_sessions, {{"providerId", "claude-code"}},
         "Failed to load provider config: " + reason},
        {"sync_historical_sessions", sync_historical_sessions, {{"providerId", "claude-code"}},
         "Failed to load provider config: " + reason},
    };
    expect_refused(cases);
    EXPECT_EQ(test::read_file(file), text);
}

}  // namespace
}  // namespace tessaroke::commands
