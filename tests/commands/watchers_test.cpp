// The watcher start-up on a fresh install.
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
