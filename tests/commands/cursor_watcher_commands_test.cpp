// The Cursor watcher commands and its start-up entry.
#include "commands/watchers.h"

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "providers/cursor/watcher.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke::commands {
namespace {

using namespace std::chrono_literals;
using providers::cursor::watcher::CursorWatcher;
using Json = nlohmann::json;

void configure(bool enabled) {
    config::ProviderConfig config;
    config.enabled = enabled;
    ASSERT_TRUE(config::save_provider_config("cursor", config).has_value());
}

class CursorWatcherCommands : public ::testing::Test {
protected:
    CursorWatcherCommands() { app_.handle().manage(state_); }

    void TearDown() override {
        std::vector<providers::common::watcher_core::WatcherCore::FinishedWaiter> waiters;
        state_->watchers->with_lock([&](WatcherRegistry::Map& map) {
            for (auto& [id, watcher] : map) {
                waiters.push_back(watcher.get<CursorWatcher>()->finished_waiter());
            }
            map.clear();
        });
        for (const auto& finished : waiters) {
            EXPECT_TRUE(finished(20s));
        }
    }

    CommandResult run(CommandResult (*body)(const Call&), std::string name, Json args = Json::object()) {
        shell::Invocation invocation;
        invocation.command = std::move(name);
        invocation.args = std::move(args);
        return body(Call(app_.handle(), invocation));
    }
    CommandResult start() { return run(start_cursor_watcher, "start_cursor_watcher", {{"projects", Json::array()}}); }
    std::string status() {
        const auto reply = run(get_cursor_watcher_status, "get_cursor_watcher_status");
        EXPECT_TRUE(reply.has_value());
        return reply ? reply->dump() : "";
    }
    bool registered() {
        return state_->watchers->with_lock([](WatcherRegistry::Map& map) { return map.contains("cursor"); });
    }

    testing::TempHome home_;
    std::filesystem::path chats_ = home_.root() / ".cursor" / "chats";
    shell::App app_ = shell::Builder().build(testing::test_context());
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>(
        AppState{std::make_shared<WatcherRegistry>(), nullptr, events::bus::EventBus::create(10).value()});
};

constexpr const char* kIdle = R"({"is_running":false,"active_sessions":0})";

TEST_F(CursorWatcherCommands, StartNeedsTheChatsFolderAndAnEnabledProvider) {
    configure(true);
    EXPECT_EQ(start().error(), "Cannot start watcher: Cursor chats directory '" + chats_.string() +
                                   "' does not exist. Please install Cursor or create a session.");
    std::filesystem::create_directories(chats_);
    configure(false);
    EXPECT_EQ(start().error(), "Failed to start Cursor watcher: Cursor provider is not enabled");
    EXPECT_FALSE(registered());
    EXPECT_EQ(status(), kIdle);
}

TEST_F(CursorWatcherCommands, StartStatusStop) {
    std::filesystem::create_directories(chats_);
    configure(true);
    ASSERT_TRUE(start().has_value());
    EXPECT_TRUE(registered());
    // No local database is open: the poll's query fails and counts nothing.
    EXPECT_EQ(status(), R"({"is_running":true,"active_sessions":0})");
    ASSERT_TRUE(run(stop_cursor_watcher, "stop_cursor_watcher").has_value());
    EXPECT_FALSE(registered());
    EXPECT_EQ(status(), kIdle);
}

TEST_F(CursorWatcherCommands, StartsAtStartUpOnlyWithItsChatsFolder) {
    configure(true);
    start_enabled_watchers(*state_);
    EXPECT_FALSE(registered());
    std::filesystem::create_directories(chats_ / "0123" / "7c0e4a8e-2b1d-4f57-9a3e-0d6c2f1b9a44");
    start_enabled_watchers(*state_);
    EXPECT_TRUE(registered());
}

}  // namespace
}  // namespace tessaroke::commands
