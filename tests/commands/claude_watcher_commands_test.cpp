// The Claude Code watcher commands and the start-up fill of the watcher registry.
#include "commands/watchers.h"

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "providers/claude/claude_fixture.h"
#include "providers/claude/watcher.h"
#include "support/test_app.h"

namespace tessaroke::commands {
namespace {

using namespace std::chrono_literals;
using providers::claude::watcher::ClaudeWatcher;
using Json = nlohmann::json;

// The ASSERT returns from this helper only, so after a failed save the calling test still runs on.
void configure(bool enabled, const std::string& home, const std::string& selection = "ALL",
               std::vector<std::string> selected = {}) {
    config::ProviderConfig config;
    config.enabled = enabled;
    config.home_directory = home;
    config.project_selection = selection;
    config.selected_projects = std::move(selected);
    ASSERT_TRUE(config::save_provider_config("claude-code", config).has_value());
}

// Gives each test its own home, app and registry. The constructor hands state_ to the app, so the
// commands and the test's direct look into the registry work on the same object.
class WatcherCommands : public ::testing::Test {
protected:
    WatcherCommands() { app_.handle().manage(state_); }

    // Every registered watcher is released and its thread waited for while the home exists.
    void TearDown() override {
        // The waiters are collected before the map is cleared, because clearing releases the
        // watchers they come from. Each entry is used as a ClaudeWatcher without a check, so a
        // test that registers anything else must remove it first. The map is left empty, which
        // lets a test call this between cases as well.
        std::vector<providers::common::watcher_core::WatcherCore::FinishedWaiter> waiters;
        state_->watchers->with_lock([&](WatcherRegistry::Map& map) {
            for (auto& [id, watcher] : map) {
                waiters.push_back(watcher.get<ClaudeWatcher>()->finished_waiter());
            }
            map.clear();
        });
        // Waiting happens outside the lock, so the registry is not held for up to 20 seconds per
        // watcher.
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
    CommandResult start(Json projects = Json::array()) {
        return run(start_claude_watcher, "start_claude_watcher", {{"projects", std::move(projects)}});
    }
    // Returns the dumped text, so comparisons cover the key order too. A failed reply gives an
    // empty string, which matches no expected status.
    std::string status() {
        const auto reply = run(get_claude_watcher_status, "get_claude_watcher_status");
        EXPECT_TRUE(reply.has_value());
        return reply ? reply->dump() : "";
    }
    // The pointer is borrowed from the map: it is good only until the entry is replaced or
    // removed. Null means that nothing is registered under this id.
    ClaudeWatcher* registered() {
        return state_->watchers->with_lock([](WatcherRegistry::Map& map) -> ClaudeWatcher* {
            const auto found = map.find("claude-code");
            return found == map.end() ? nullptr : found->second.get<ClaudeWatcher>();
        });
    }
    // Counts over the whole log of this home, so the number grows through a test and is never
    // reset by a stop.
    std::size_t stopping_lines() const {
        return providers::claude::test::log_lines_starting(home_.root(), "🛑 Stopping").size();
    }

    // Declared first and therefore destroyed last, so the home outlives the app and the state that
    // use it.
    providers::claude::test::FixtureHome home_;
    shell::App app_ = shell::Builder().build(testing::test_context());
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>(
        AppState{std::make_shared<WatcherRegistry>(), nullptr, events::bus::EventBus::create(10).value()});
};

constexpr const char* kIdle = R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})";

// The cases share one home, and each arrange step overwrites the configuration left by the one
// before. After each refusal the registry must still be empty, so a failed start leaves no
// half-made entry.
TEST_F(WatcherCommands, StartRefusesWhatCannotBeWatched) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"empty folder", [] { configure(true, ""); },
         "Cannot start watcher: directory '' does not exist. Please install Claude Code or configure a valid directory."},
        {"disabled", [] { configure(false, "~/.claude"); },
         "Failed to create Claude watcher: Claude Code provider is not enabled"},
        {"nothing selected", [] { configure(true, "~/.claude", "SELECTED"); },
         "Failed to create Claude watcher: No valid projects selected for watching"},
        {"unreadable configuration",
         [&] { providers::claude::test::write_file(home_.root() / ".tessaroke/providers/claude-code.json", "[]"); },
         "Failed to load provider config: "},
    };
    for (const auto& c : cases) {
        c.arrange();
        const auto reply = start();
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_TRUE(reply.error().starts_with(c.error)) << c.name << ": " << reply.error();
        EXPECT_EQ(registered(), nullptr) << c.name;
    }
    // The unreadable configuration is still on disk here, yet the error names the missing
    // argument.
    const auto no_projects = run(start_claude_watcher, "start_claude_watcher");
    ASSERT_FALSE(no_projects.has_value());
    EXPECT_NE(no_projects.error().find("projects"), std::string::npos) << no_projects.error();
}

TEST_F(WatcherCommands, StartWithTheFolderMissingWaitsForIt) {
    configure(true, "~/.nowhere");
    ASSERT_TRUE(start().has_value());
    // A named folder that does not exist is accepted, unlike the empty one above: the entry is a
    // FolderWait in place of a watcher.
    EXPECT_TRUE(state_->watchers->with_lock([](WatcherRegistry::Map& map) {
        return map.size() == 1 && map.begin()->second.get<FolderWait>() != nullptr;
    }));
    // Needed before the test ends, since TearDown treats whatever is left in the map as a
    // ClaudeWatcher.
    ASSERT_TRUE(run(stop_claude_watcher, "stop_claude_watcher").has_value());
}

TEST_F(WatcherCommands, StartReplacesStopRemovesStatusReports) {
    EXPECT_EQ(status(), kIdle);
    // Stopping with nothing registered succeeds with null and writes no stopping line, so the
    // counts below start from 0.
    EXPECT_EQ(run(stop_claude_watcher, "stop_claude_watcher").value(), nullptr);
    EXPECT_EQ(stopping_lines(), 0u);

    configure(true, "~/.claude");
    // These names match no project, and the start succeeds all the same.
    ASSERT_EQ(start(Json::array({"not", "consulted"})).value(), nullptr);
    ClaudeWatcher* first = registered();
    ASSERT_NE(first, nullptr);
    // Taken now because the next start releases this watcher. Afterwards first serves only as an
    // address to compare, and its end is seen through the waiter.
    const auto first_finished = first->finished_waiter();
    EXPECT_EQ(status(), R"({"is_running":true,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})");

    // A second start registers a new watcher and stops the one it replaces.
    ASSERT_EQ(start().value(), nullptr);
    ClaudeWatcher* second = registered();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(first_finished(20s));
    // Replacing a watcher logs one stopping line, while the explicit stop further down adds two,
    // which makes 1 + 2 = 3.
    EXPECT_EQ(stopping_lines(), 1u);

    const auto second_finished = second->finished_waiter();
    EXPECT_EQ(run(stop_claude_watcher, "stop_claude_watcher").value(), nullptr);
    EXPECT_EQ(registered(), nullptr);
    EXPECT_TRUE(second_finished(20s));
    EXPECT_EQ(stopping_lines(), 3u);  // stopped, then stopped once more as it is released
    EXPECT_EQ(status(), kIdle);
}

TEST_F(WatcherCommands, StartUpRegistersEnabledProvidersWithSomethingToWatch) {
    // The case without any configuration must stay first, because the later ones leave a saved
    // file in the shared home.
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool registered;
    } cases[] = {
        {"no configuration at all", [] {}, false},
        {"disabled", [] { configure(false, "~/.claude"); }, false},
        {"empty folder, though ~/.claude exists", [] { configure(true, ""); }, false},
        {"selection, but an empty one", [] { configure(true, "~/.claude", "SELECTED"); }, false},
        {"lower-case all is a selection", [] { configure(true, "~/.claude", "all", {"-work-other"}); }, true},
        {"all projects", [] { configure(true, "~/.claude"); }, true},
    };
    for (const auto& c : cases) {
        c.arrange();
        start_enabled_watchers(*state_);
        EXPECT_EQ(registered() != nullptr, c.registered) << c.name;
        // Empties the registry for the next case. Without it a watcher from an earlier case would
        // make registered() non-null where false is expected.
        TearDown();
    }

    // "ALL" and no project yet, or no projects folder yet: the watcher starts all the same and
    // waits for the first session.
    for (const bool folder_made : {true, false}) {
        // Removes what the fixture or the previous pass left, so that folder_made alone decides
        // whether the folder exists.
        std::filesystem::remove_all(home_.claude() / "projects");
        if (folder_made) {
            std::filesystem::create_directories(home_.claude() / "projects");
        }
        configure(true, "~/.claude");
        start_enabled_watchers(*state_);
        EXPECT_NE(registered(), nullptr) << "projects folder made: " << folder_made;
        // In the second pass the folder must still be absent, so starting the watcher does not
        // create it.
        EXPECT_EQ(std::filesystem::exists(home_.claude() / "projects"), folder_made);
        TearDown();
    }
}

}  // namespace
}  // namespace tessaroke::commands
