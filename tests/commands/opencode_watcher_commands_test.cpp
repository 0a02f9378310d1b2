// The OpenCode watcher commands and its start-up entry in the watcher registry.
#include "commands/watchers.h"

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "providers/opencode/opencode_fixture.h"
#include "providers/opencode/watcher.h"
#include "support/test_app.h"

namespace tessaroke::commands {
namespace {

using namespace std::chrono_literals;
using providers::opencode::watcher::OpenCodeWatcher;
using Json = nlohmann::json;

// The ASSERT needs a function returning void, and it leaves only this helper: the calling test
// carries on after a failed save.
void configure(bool enabled, const std::string& home, const std::string& selection = "ALL") {
    config::ProviderConfig config;
    config.enabled = enabled;
    config.home_directory = home;
    config.project_selection = selection;
    ASSERT_TRUE(config::save_provider_config("opencode", config).has_value());
}

class OpenCodeWatcherCommands : public ::testing::Test {
protected:
    // The state is handed to the app before any command runs, and the fixture keeps its own
    // pointer to look into the same registry.
    OpenCodeWatcherCommands() { app_.handle().manage(state_); }

    // Each waiter is taken from its watcher before the map is cleared, and the waits of up to 20
    // seconds run after the lock is released. Entries still present must be OpenCodeWatcher
    // objects, since the result of get is used unchecked; a test that registers a FolderWait stops
    // it first.
    void TearDown() override {
        std::vector<providers::common::watcher_core::WatcherCore::FinishedWaiter> waiters;
        state_->watchers->with_lock([&](WatcherRegistry::Map& map) {
            for (auto& [id, watcher] : map) {
                waiters.push_back(watcher.get<OpenCodeWatcher>()->finished_waiter());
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
    // An error comes back as its text, so a failed call shows up in the comparison with the
    // expected JSON.
    std::string status() {
        const auto reply = run(get_opencode_watcher_status, "get_opencode_watcher_status");
        return reply ? reply->dump() : reply.error();
    }
    bool registered() {
        return state_->watchers->with_lock([](WatcherRegistry::Map& map) { return map.contains("opencode"); });
    }

    // Members are destroyed in reverse order, so the home folder outlives the app and the state
    // that work with it.
    providers::opencode::test::FixtureHome home_;
    shell::App app_ = shell::Builder().build(testing::test_context());
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>(
        AppState{std::make_shared<WatcherRegistry>(), nullptr, events::bus::EventBus::create(10).value()});
};

TEST_F(OpenCodeWatcherCommands, StartStatusStop) {
    const Json projects{{"projects", Json::array()}};
    configure(true, "~/.nowhere");
    // A missing home is waited for.
    ASSERT_TRUE(run(start_opencode_watcher, "start_opencode_watcher", projects).has_value());
    // Starting succeeds although the folder is missing: the single registry entry is a FolderWait
    // in place of a watcher.
    EXPECT_TRUE(state_->watchers->with_lock([](WatcherRegistry::Map& map) {
        return map.size() == 1 && map.begin()->second.get<FolderWait>() != nullptr;
    }));
    // Stopping has to remove a waiting entry as well, which also leaves the registry empty for the
    // refused start that follows.
    ASSERT_TRUE(run(stop_opencode_watcher, "stop_opencode_watcher", projects).has_value());
    configure(false, "~/.local/share/opencode");
    EXPECT_EQ(run(start_opencode_watcher, "start_opencode_watcher", projects).error(),
              "Failed to create OpenCode watcher: OpenCode provider is not enabled");
    EXPECT_FALSE(registered());

    configure(true, "~/.local/share/opencode");
    ASSERT_EQ(run(start_opencode_watcher, "start_opencode_watcher", projects).value(), nullptr);
    EXPECT_EQ(status(), R"({"is_running":true,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})");
    EXPECT_EQ(run(stop_opencode_watcher, "stop_opencode_watcher").value(), nullptr);
    EXPECT_FALSE(registered());
    // Without a watcher the status is still a normal reply, with zero counts and only is_running
    // changed.
    EXPECT_EQ(status(), R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})");
}

TEST_F(OpenCodeWatcherCommands, StartUpRegistersAnEnabledOpenCode) {
    // The "SELECTED" case names no projects, because configure sets only the selection mode; an
    // enabled provider with nothing to watch is not registered.
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool registered;
    } cases[] = {
        {"disabled", [] { configure(false, "~/.local/share/opencode"); }, false},
        {"empty folder", [] { configure(true, ""); }, false},
        {"empty selection", [] { configure(true, "~/.local/share/opencode", "SELECTED"); }, false},
        {"all projects", [] { configure(true, "~/.local/share/opencode"); }, true},
    };
    for (const auto& c : cases) {
        c.arrange();
        start_enabled_watchers(*state_);
        EXPECT_EQ(registered(), c.registered) << c.name;
        // Called by hand so that each case starts with an empty registry. The framework calls it
        // once more after the test, when the map is empty and there is nothing to wait for.
        TearDown();
    }
}

}  // namespace
}  // namespace tessaroke::commands
