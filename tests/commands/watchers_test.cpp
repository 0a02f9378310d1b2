// The watcher start-up on a fresh install, and the watcher commands of the providers whose
// watcher is not built in yet, reached through the command table by their own names.
#include "commands/watchers.h"

#include <thread>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/dispatch.h"
#include "config/provider_config.h"
#include "events/handlers.h"
#include "providers/claude/watcher.h"
#include "shutdown/shutdown.h"
#include "support/eventually.h"

namespace tessaroke::commands {
namespace {

using testing::eventually;

class UnavailableWatcherCommands : public test::CommandTest {
protected:
    CommandResult call(const std::string& name, test::Json args = test::Json::object()) const {
        const CommandEntry* entry = find_command(name);
        EXPECT_NE(entry, nullptr) << name;
        return entry ? run(entry->body, name, std::move(args)) : fail("not in the table");
    }
};

constexpr const char* kIdle = R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})";

TEST_F(UnavailableWatcherCommands, StatusIsIdleStartAndStopSayNotAvailable) {
    const struct {
        const char* member;  // start_<member>_watcher, stop_…, get_<member>_watcher_status
        const char* idle;
        const char* unavailable;
    } cases[] = {
        {"codex", kIdle, "Codex provider is not available yet"},
        {"copilot", kIdle, "GitHub Copilot CLI provider is not available yet"},
        {"opencode", kIdle, "OpenCode provider is not available yet"},
        {"cursor", R"({"is_running":false,"active_sessions":0})", "Cursor provider is not available yet"},
    };
    for (const auto& c : cases) {
        const std::string member = c.member;
        const auto status = call("get_" + member + "_watcher_status");
        ASSERT_TRUE(status.has_value()) << member << ": " << status.error();
        EXPECT_EQ(status->dump(), c.idle) << member;

        const auto started = call("start_" + member + "_watcher", {{"projects", test::Json::array({"p"})}});
        ASSERT_FALSE(started.has_value()) << member;
        EXPECT_EQ(started.error(), c.unavailable) << member;

        // The argument is checked as for any start, before the provider is looked at.
        const auto malformed = call("start_" + member + "_watcher", {{"projects", "all"}});
        ASSERT_FALSE(malformed.has_value()) << member;
        EXPECT_TRUE(malformed.error().starts_with("invalid args `projects`")) << member << ": " << malformed.error();

        const auto stopped = call("stop_" + member + "_watcher");
        ASSERT_FALSE(stopped.has_value()) << member;
        EXPECT_EQ(stopped.error(), c.unavailable) << member;
    }
    // Nothing was registered on the way.
    EXPECT_TRUE(state_->watchers->with_lock([](WatcherRegistry::Map& map) { return map.empty(); }));
}

class FreshInstall : public test::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        open_database();
    }
    // The watcher threads log into the home: they end before it goes.
    void TearDown() override {
        std::vector<providers::common::watcher_core::WatcherCore::FinishedWaiter> waiters;
        state_->watchers->with_lock([&](WatcherRegistry::Map& map) {
            for (auto& [id, watcher] : map) {
                waiters.push_back(watcher.get<providers::claude::watcher::ClaudeWatcher>()->finished_waiter());
            }
            map.clear();
        });
        for (const auto& finished : waiters) {
            EXPECT_TRUE(finished(std::chrono::seconds(20)));
        }
        if (recorder_.joinable()) {
            ASSERT_TRUE(shutdown_.signal().has_value());
            recorder_.join();
        }
        CommandTest::TearDown();
    }

    shutdown::ShutdownCoordinator shutdown_;
    std::jthread recorder_;
};

TEST_F(FreshInstall, AllWithNoProjectsFolderRecordsTheFirstSession) {
    // The tool is installed (its folder exists) but has not made a session yet.
    std::filesystem::create_directories(home_ / ".claude");
    config::ProviderConfig settings;
    settings.enabled = true;
    settings.home_directory = "~/.claude";
    settings.project_selection = "ALL";
    ASSERT_TRUE(config::save_provider_config("claude-code", settings).has_value());
    recorder_ = events::handlers::DatabaseEventHandler::start(
        events::handlers::DatabaseEventHandler(state_->event_bus, shutdown_));

    start_enabled_watchers(*state_);
    const auto status = run(get_claude_watcher_status, "get_claude_watcher_status");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["is_running"], true);

    const std::string cwd = (home_ / "work/first").string();
    std::filesystem::create_directories(cwd);
    test::write_file(home_ / ".claude/projects/-work-first/s-first.jsonl",
                     R"({"type":"user","uuid":"u1","sessionId":"s-first","timestamp":"2025-06-01T10:00:00Z","cwd":")" +
                         cwd + R"(","message":{"role":"user","content":"hello"}})" "\n");
    EXPECT_TRUE(eventually([&] { return !query("SELECT session_id FROM agent_sessions").empty(); }));
    EXPECT_EQ(query("SELECT session_id FROM agent_sessions"), std::vector<std::string>{"s-first"});
}

}  // namespace
}  // namespace tessaroke::commands
