/*
 * Runs the configuration command bodies against a temporary home and checks both the reply and
 * what is left on disk under `.tessaroke`. Calls that should succeed go through `ok`, which
 * expects success and hands back the reply, while refusals are read from `run` so that the exact
 * error text can be compared. Replies are often compared as dumped text, which makes key order and
 * explicit nulls part of the contract. The tests on folders and project scans also depend on the
 * environment and on file times, so they set these before calling the command.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/config_commands.h"
#include "support/temp_home.h"

namespace tessaroke::commands {
namespace {

using test::Json;

class ConfigCommands : public test::CommandTest {
protected:
    // A failure is reported without ending the test. The placeholder string it then returns makes
    // the caller's own comparison fail too, instead of an absent value being read.
    Json ok(CommandBody body, const std::string& name, Json args = Json::object()) {
        auto result = run(body, name, std::move(args));
        EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
        return result.value_or(Json("<failed>"));
    }
};

// Compared with `dump()` on an ordered JSON type, so a key that moves, disappears or is left out
// when null breaks the match.
const char* const kAllNullConfig =
    R"({"apiKey":null,"serverUrl":null,"username":null,"name":null,"avatarUrl":null,"tenantId":null,"tenantName":null})";

TEST_F(ConfigCommands, AccountConfigurationLoadsSavesAndClears) {
    // No file: every key present and null, in order, and the data folder is made.
    EXPECT_EQ(ok(load_config_command, "load_config_command").dump(), kAllNullConfig);
    EXPECT_TRUE(std::filesystem::is_directory(home_ / ".tessaroke"));

    // `extra` is not among the configuration's keys; sending it must not make the save fail.
    const Json saved = {{"serverUrl", "https://example.invalid"}, {"apiKey", "k-123"}, {"extra", true}};
    EXPECT_EQ(ok(save_config_command, "save_config_command", {{"config", saved}}), nullptr);
    const Json loaded = ok(load_config_command, "load_config_command");
    EXPECT_EQ(loaded["serverUrl"], "https://example.invalid");
    EXPECT_EQ(loaded["apiKey"], "k-123");
    struct stat info {};
    ASSERT_EQ(::stat((home_ / ".tessaroke/config.json").c_str(), &info), 0);
    // The mask drops the file type bits from the mode. What remains must be 0600, owner read and
    // write only, because the file holds the API key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(ok(clear_config_command, "clear_config_command"), nullptr);
    EXPECT_EQ(ok(load_config_command, "load_config_command").dump(), kAllNullConfig);
    // Captured before the next save overwrites the file, so that the two ways of emptying the
    // configuration can be compared.
    const std::string cleared = test::read_file(home_ / ".tessaroke/config.json");

    // An empty record is the cleared configuration, byte for byte.
    EXPECT_EQ(ok(save_config_command, "save_config_command", {{"config", Json::object()}}), nullptr);
    EXPECT_EQ(test::read_file(home_ / ".tessaroke/config.json"), cleared);
}

TEST_F(ConfigCommands, ProviderConfigurationRoundTrip) {
    // Nothing has been stored for this provider yet, so the load answers with defaults rather than
    // an error.
    EXPECT_EQ(ok(load_provider_config_command, "load_provider_config_command", {{"providerId", "cursor"}}).dump(),
              R"({"enabled":false,"homeDirectory":"","projectSelection":"ALL","selectedProjects":[],)"
              R"("lastScanned":null,"syncMode":"Nothing"})");

    // A record without syncMode stores "Nothing".
    const Json record = {{"enabled", true},
                         {"homeDirectory", "~/.codex"},
                         {"projectSelection", "SELECTED"},
                         {"selectedProjects", {"a", "b"}}};
    EXPECT_EQ(ok(save_provider_config_command, "save_provider_config_command",
                 {{"providerId", "codex"}, {"config", record}}),
              nullptr);
    // Four keys went in and six come out: `lastScanned` and `syncMode` are filled in, and the home
    // folder keeps its `~` unexpanded.
    EXPECT_EQ(ok(load_provider_config_command, "load_provider_config_command", {{"providerId", "codex"}}).dump(),
              R"({"enabled":true,"homeDirectory":"~/.codex","projectSelection":"SELECTED","selectedProjects":["a","b"],)"
              R"("lastScanned":null,"syncMode":"Nothing"})");

    EXPECT_EQ(ok(delete_provider_config_command, "delete_provider_config_command", {{"providerId", "codex"}}), nullptr);
    EXPECT_FALSE(std::filesystem::exists(home_ / ".tessaroke/providers/codex.json"));
    // Deleting again, with no file, still succeeds.
    EXPECT_EQ(ok(delete_provider_config_command, "delete_provider_config_command", {{"providerId", "codex"}}), nullptr);
}

TEST_F(ConfigCommands, BadRecordsAndIdsAreRefusedBeforeAnythingIsWritten) {
    // Complete except for `enabled`, so the error has to name that field.
    const Json no_enabled = {{"homeDirectory", ""}, {"projectSelection", "ALL"}, {"selectedProjects", Json::array()}};
    auto refused = run(save_provider_config_command, "save_provider_config_command",
                       {{"providerId", "codex"}, {"config", no_enabled}});
    ASSERT_FALSE(refused.has_value());
    // The prefix shows that the refusal comes from reading the `config` argument; the rest of the
    // message is left open apart from the field name.
    EXPECT_TRUE(refused.error().starts_with("invalid args `config` for command `save_provider_config_command`: "))
        << refused.error();
    EXPECT_NE(refused.error().find("enabled"), std::string::npos) << refused.error();

    auto wrong_type = run(save_config_command, "save_config_command", {{"config", {{"apiKey", 5}}}});
    ASSERT_FALSE(wrong_type.has_value());
    EXPECT_TRUE(wrong_type.error().starts_with("invalid args `config` for command `save_config_command`: "))
        << wrong_type.error();

    // A provider id names a file: only the six are accepted.
    const Json full = {{"enabled", true}, {"homeDirectory", ""}, {"projectSelection", "ALL"},
                       {"selectedProjects", Json::array()}};
    // The id becomes a file name under `providers`: `../config` with `.json` added would lead back
    // to `.tessaroke/config.json`, the account configuration. `Codex` checks that case matters.
    for (const char* id : {"../config", "Codex", "unknown"}) {
        SCOPED_TRACE(id);
        const std::string expected = std::string("Unsupported provider: ") + id;
        EXPECT_EQ(run(load_provider_config_command, "load_provider_config_command", {{"providerId", id}}).error(),
                  expected);
        // The record itself is valid here, which leaves the id as the only ground for refusal.
        EXPECT_EQ(run(save_provider_config_command, "save_provider_config_command",
                      {{"providerId", id}, {"config", full}})
                      .error(),
                  expected);
        EXPECT_EQ(run(delete_provider_config_command, "delete_provider_config_command", {{"providerId", id}}).error(),
                  expected);
        EXPECT_EQ(run(scan_projects_command, "scan_projects_command", {{"providerId", id}, {"directory", ""}}).error(),
                  expected);
    }
    // These are the files a wrongly accepted save would leave: `codex.json` from the record
    // without `enabled`, `config.json` from the numeric key or from the id `../config`.
    EXPECT_FALSE(std::filesystem::exists(home_ / ".tessaroke/providers/codex.json"));
    EXPECT_FALSE(std::filesystem::exists(home_ / ".tessaroke/config.json"));
}

// The page asks where the sessions are read instead of guessing: Cursor's own folder moves with
// its environment while the home field holds its default.
TEST_F(ConfigCommands, ProviderFoldersAreThoseTheSessionsAreReadFrom) {
    const std::string home = home_.string();
    // For Cursor, an empty field or the default `~/.cursor` leaves the choice to the environment:
    // `CURSOR_CONFIG_DIR` if set, otherwise `.config/cursor`. Another value in the field wins, so
    // `~/elsewhere` is used even while the variable points to `own`. Cursor's sessions are in
    // `chats` below the folder; Claude's two answers are the same folder.
    const struct {
        const char* provider;
        const char* field;
        std::optional<std::string> cursor_dir;  // CURSOR_CONFIG_DIR
        std::string folder;
        std::string sessions;
    } cases[] = {
        {"claude-code", "~/.claude", std::nullopt, home + "/.claude", home + "/.claude"},
        {"cursor", "~/.cursor", std::nullopt, home + "/.config/cursor", home + "/.config/cursor/chats"},
        {"cursor", "", home + "/own", home + "/own", home + "/own/chats"},
        {"cursor", "~/elsewhere", home + "/own", home + "/elsewhere", home + "/elsewhere/chats"},
    };
    for (const auto& c : cases) {
        // Must be in place before the command runs, and belongs to one case only, so each row
        // states its own environment.
        const tessaroke::testing::ScopedEnv own("CURSOR_CONFIG_DIR", c.cursor_dir);
        const Json folders = ok(get_provider_folders, "get_provider_folders",
                                {{"providerId", c.provider}, {"homeDirectory", c.field}});
        EXPECT_EQ(folders.dump(), Json({{"home", c.folder}, {"sessions", c.sessions}}).dump()) << c.provider << " " << c.field;
    }
    EXPECT_EQ(run(get_provider_folders, "get_provider_folders", {{"providerId", "Codex"}, {"homeDirectory", ""}}).error(),
              "Unsupported provider: Codex");
}

TEST_F(ConfigCommands, ScanProjectsListsClaudeProjectsNewestFirst) {
    const auto projects = home_ / ".claude/projects";
    test::write_file(projects / "-work-old/a.jsonl", "{}\n");
    test::write_file(projects / "-work-new/b.jsonl", "{}\n");
    // Backdated only after both files are written, since creating a file in a folder renews that
    // folder's modification time. Two hours is far beyond the resolution of file times.
    std::filesystem::last_write_time(projects / "-work-old",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    const Json listed =
        ok(scan_projects_command, "scan_projects_command", {{"providerId", "claude-code"}, {"directory", "~/.claude"}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "-work-new");
    EXPECT_EQ(listed[1]["name"], "-work-old");
    // Collected in reply order, so the comparison below fixes the order of the keys and also rules
    // out extra ones.
    std::vector<std::string> keys;
    for (const auto& [key, value] : listed[0].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "lastModified"}));
}

}  // namespace
}  // namespace tessaroke::commands
