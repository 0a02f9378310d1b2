// The Codex watcher commands, its start-up entry and the Codex migration.
#include <algorithm>

#include <gtest/gtest.h>

#include "commands/command_fixture.h"
#include "commands/migration_commands.h"
#include "commands/watchers.h"
#include "config/provider_config.h"
#include "providers/codex/watcher.h"

namespace tessaroke::commands {
namespace {

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using providers::codex::watcher::CodexWatcher;

// The whole status reply as dumped text, expected when nothing is registered.
constexpr const char* kIdle = R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})";

// Builds the header line of a rollout, ending in a newline. Both values are pasted in unescaped,
// so they must not contain quotes or backslashes.
std::string meta_line(const std::string& id, const std::string& cwd) {
    return R"({"timestamp":"2025-12-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
           R"(","timestamp":"2025-12-01T10:00:00.000Z","cwd":")" + cwd + R"(","originator":"codex_cli_rs"}})" "\n";
}

class CodexCommands : public test::CommandTest {
protected:
    // Takes the waiters, releases the watchers and waits for their threads before the base class
    // tears down its part. Entries are used as CodexWatcher unchecked, so a FolderWait must be
    // stopped within the test.
    void TearDown() override {
        std::vector<providers::common::watcher_core::WatcherCore::FinishedWaiter> waiters;
        state_->watchers->with_lock([&](WatcherRegistry::Map& map) {
            for (auto& [id, watcher] : map) {
                waiters.push_back(watcher.get<CodexWatcher>()->finished_waiter());
            }
            map.clear();
        });
        for (const auto& finished : waiters) {
            EXPECT_TRUE(finished(20s));
        }
        CommandTest::TearDown();
    }

    void configure(bool enabled = true) {
        config::ProviderConfig config;
        config.enabled = enabled;
        config.home_directory = "~/.codex";
        ASSERT_TRUE(config::save_provider_config("codex", config).has_value());
    }

    // Finds the body by name in the command table, so a command that is not entered there fails
    // the test. The failure reply stands in for the null entry, which would otherwise be
    // dereferenced.
    CommandResult call(const std::string& name, test::Json args = test::Json::object()) const {
        const CommandEntry* entry = find_command(name);
        EXPECT_NE(entry, nullptr) << name;
        return entry ? run(entry->body, name, std::move(args)) : fail("not in the table");
    }
    std::string status() const {
        const auto reply = call("get_codex_watcher_status");
        EXPECT_TRUE(reply.has_value());
        return reply ? reply->dump() : "";
    }
};

// Walks through three states of the home: missing, which registers a FolderWait; present without a
// sessions folder, which is an error; and complete, which runs a watcher.
TEST_F(CodexCommands, StartStatusAndStopGoThroughTheTable) {
    configure();
    // A missing home is waited for.
    ASSERT_TRUE(call("start_codex_watcher", {{"projects", test::Json::array()}}).has_value());
    EXPECT_TRUE(state_->watchers->with_lock([](WatcherRegistry::Map& map) {
        return map.size() == 1 && map.begin()->second.get<FolderWait>() != nullptr;
    }));
    // Clears the FolderWait, so the starts below begin with an empty registry.
    ASSERT_TRUE(call("stop_codex_watcher").has_value());

    std::filesystem::create_directories(home_ / ".codex");
    const auto no_sessions = call("start_codex_watcher", {{"projects", test::Json::array()}});
    ASSERT_FALSE(no_sessions.has_value());
    EXPECT_EQ(no_sessions.error(),
              "Failed to create Codex watcher: Codex sessions directory does not exist: " + (home_ / ".codex/sessions").string());

    std::filesystem::create_directories(home_ / ".codex/sessions");
    ASSERT_TRUE(call("start_codex_watcher", {{"projects", test::Json::array()}}).has_value());
    EXPECT_EQ(status(), R"({"is_running":true,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})");
    ASSERT_TRUE(call("stop_codex_watcher").has_value());
    EXPECT_EQ(status(), kIdle);
    EXPECT_TRUE(call("stop_codex_watcher").has_value());  // harmless again
}

TEST_F(CodexCommands, StartsAtSetUpWhenEnabled) {
    std::filesystem::create_directories(home_ / ".codex/sessions");
    configure(false);
    // The sessions folder exists already, so the disabled setting is the only thing that keeps the
    // watcher from starting. The same state is then used again with the provider enabled.
    start_enabled_watchers(*state_);
    EXPECT_EQ(status(), kIdle);
    configure(true);
    start_enabled_watchers(*state_);
    EXPECT_EQ(status(), R"({"is_running":true,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})");
}

class CodexMigration : public test::CommandTest {
protected:
    Path sessions() const { return home_ / ".codex/sessions"; }
    // The file is named after the session id in the header, not after the rollout: rollout-a.jsonl
    // with the id s-good becomes s-good.jsonl.
    Path output(const std::string& id) const { return home_ / ".tessaroke/cache/canonical/codex" / (id + ".jsonl"); }
    CommandResult migrate(bool dry_run, const std::string& provider = "codex") const {
        const CommandEntry* entry = find_command("migrate_to_canonical_command");
        EXPECT_NE(entry, nullptr);
        return run(entry->body, "migrate_to_canonical_command", {{"provider", provider}, {"dryRun", dry_run}});
    }
};

// Five .jsonl files are laid out, two that convert and three that fail, so the totals are 5, 2 and
// 3. The text file is not counted, and one bad rollout does not stop the others.
TEST_F(CodexMigration, ConvertsEachRolloutAndReportsTheOnesThatFail) {
    const std::string cwd = (home_ / "work/shop").string();
    const Path good = sessions() / "2025/12/01/rollout-a.jsonl";
    // The header already ends in a newline, so the extra one makes an empty line, which must be
    // skipped. The last line has no newline and must still be read.
    test::write_file(good, meta_line("s-good", cwd) + "\n" +
                               R"({"timestamp":"t1","type":"world_state","payload":{}})" "\n" +
                               R"({"timestamp":"t2","type":"response_item","payload":{"type":"message","role":"user","content":"hi"}})");
    // Lies outside the sessions folder but is converted too, so the archive is searched as well.
    test::write_file(home_ / ".codex/archived_sessions/rollout-b.jsonl", meta_line("s-archived", cwd));
    test::write_file(sessions() / "2025/12/01/blank.jsonl", " \n\n");
    test::write_file(sessions() / "2025/12/01/bad.jsonl", meta_line("s-bad", cwd) + "not json\n");
    // Used as a file name, this id would climb one folder up, to canonical/escape.jsonl. The last
    // check of the test looks for exactly that file.
    test::write_file(sessions() / "2025/12/01/escape.jsonl", meta_line("../escape", cwd));
    test::write_file(sessions() / "2025/12/01/notes.txt", "x");

    // The dry run comes first, because its check that no cache folder exists could not hold after
    // the real run. It reports the same failures, so the files are converted even when nothing is
    // written.
    const auto dry = migrate(true);
    ASSERT_TRUE(dry.has_value()) << dry.error();
    EXPECT_EQ((*dry)["total_sessions"], 5);
    EXPECT_EQ((*dry)["successful"], 2);
    EXPECT_EQ((*dry)["failed"], 3);
    EXPECT_EQ((*dry)["dry_run"], true);
    EXPECT_FALSE(std::filesystem::exists(home_ / ".tessaroke/cache"));

    const auto report = migrate(false);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ((*report)["provider"], "codex");
    EXPECT_EQ((*report)["successful"], 2);
    const std::vector<std::string> errors = (*report)["errors"];
    ASSERT_EQ(errors.size(), 3u);
    const std::string day = (sessions() / "2025/12/01").string();
    for (const std::string& expected : {day + "/bad.jsonl: Failed to parse line 2: ", day + "/blank.jsonl: Empty session file",
                                        day + "/escape.jsonl: Invalid session ID: \"../escape\""}) {
        // Looks for each message anywhere in the list, since the order of the errors is not fixed
        // here. Only the beginning is compared, which leaves the parser's own wording open.
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) { return e.starts_with(expected); }))
            << expected;
    }
    // The converter's lines as they are: only the header carries the session's own id.
    const std::string written = test::read_file(output("s-good"));
    // Two lines joined by a single newline, the header and the message, with none at the end. The
    // world_state line adds nothing to the output.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
    EXPECT_NE(written.find(R"("sessionId":"unknown")"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(output("s-archived")));
    EXPECT_FALSE(std::filesystem::exists(output("s-bad")));
    EXPECT_FALSE(std::filesystem::exists(home_ / ".tessaroke/cache/canonical/escape.jsonl"));
}

TEST_F(CodexMigration, OtherProvidersAndAMissingFolder) {
    // This home has no sessions folder, and only codex reports that. The other two providers are
    // turned away by name, each with its own text.
    EXPECT_EQ(migrate(false).error(), "Codex sessions directory not found: " + sessions().string());
    EXPECT_EQ(migrate(false, "opencode").error(), "Provider 'opencode' migration not yet implemented. Coming in Phase 1.");
    EXPECT_EQ(migrate(false, "claude-code").error(), "Unsupported provider: claude-code");
    const CommandEntry* entry = find_command("migrate_to_canonical_command");
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(run(entry->body, "migrate_to_canonical_command", {{"provider", "codex"}}).has_value());
}

}  // namespace
}  // namespace tessaroke::commands
