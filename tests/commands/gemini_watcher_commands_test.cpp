// The Gemini CLI watcher commands and its place in the start-up fill of the registry.
#include "commands/watchers.h"

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "config/provider_config.h"
#include "providers/gemini/watcher.h"

namespace tessaroke::commands {
namespace {

using namespace std::chrono_literals;
using providers::gemini::watcher::GeminiWatcher;

// Checks the Gemini watcher through its registered commands and through the start-up fill, judging
// results by replies, the registry's contents and the log lines that name watched projects. Each
// test saves a provider configuration first, because both ways of starting read it. Watchers
// finish in the background after they leave the registry, so a waiter is taken from a watcher
// while it is still registered and called once it has been removed or replaced.
void configure(bool enabled, const std::string& home, const std::string& selection = "ALL",
               std::vector<std::string> selected = {}) {
    config::ProviderConfig config;
    config.enabled = enabled;
    config.home_directory = home;
    config.project_selection = selection;
    config.selected_projects = std::move(selected);
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(config::save_provider_config("gemini-code", config).has_value());
}

// Compared with the dumped reply as text, so key order and spacing count too.
constexpr const char* kIdle = R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})";

class GeminiWatcherCommands : public test::CommandTest {
protected:
    // Waiters are collected before the map is cleared, since the watchers can't be reached
    // afterwards. The waiting happens outside the registry lock and before the base teardown, so
    // no watcher is still finishing while the fixture is taken down.
    void TearDown() override {
        std::vector<providers::common::watcher_core::WatcherCore::FinishedWaiter> waiters;
        state_->watchers->with_lock([&](WatcherRegistry::Map& map) {
            for (auto& [id, watcher] : map) {
                waiters.push_back(watcher.get<GeminiWatcher>()->finished_waiter());
            }
            map.clear();
        });
        for (const auto& finished : waiters) {
            EXPECT_TRUE(finished(20s));
        }
        CommandTest::TearDown();
    }

    CommandResult call(const std::string& name, test::Json args = test::Json::object()) const {
        const CommandEntry* entry = find_command(name);
        EXPECT_NE(entry, nullptr) << name;
        // EXPECT_NE records a failure without stopping, so a missing entry must not be
        // dereferenced here.
        return entry ? run(entry->body, name, std::move(args)) : fail("not in the table");
    }
    // The pointer outlives the lock, so use it only until the entry is removed or replaced; null
    // means no Gemini watcher is registered.
    GeminiWatcher* registered() {
        return state_->watchers->with_lock([](WatcherRegistry::Map& map) -> GeminiWatcher* {
            const auto found = map.find("gemini-code");
            return found == map.end() ? nullptr : found->second.get<GeminiWatcher>();
        });
    }
    std::vector<std::string> watched_lines() const {
        std::vector<std::string> found;
        for (auto& message : tessaroke::testing::log_messages(tessaroke::testing::log_file(home_, "gemini-code"))) {
            if (message.starts_with("📂")) {
                found.push_back(std::move(message));
            }
        }
        return found;
    }
};

TEST_F(GeminiWatcherCommands, StartStopAndStatus) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"disabled",
         [&] {
             std::filesystem::create_directories(home_ / ".gemini" / "tmp" / "app" / "chats");
             configure(false, "~/.gemini");
         },
         "Failed to create Gemini watcher: Gemini Code provider is not enabled"},
        {"unreadable configuration", [&] { test::write_file(home_ / ".tessaroke/providers/gemini-code.json", "[]"); },
         "Failed to load provider config: "},
    };
    for (const auto& c : cases) {
        c.arrange();
        const auto reply = call("start_gemini_watcher", {{"projects", test::Json::array()}});
        ASSERT_FALSE(reply.has_value()) << c.name;
        // Only the start is compared, because the configuration case ends in a variable reason.
        EXPECT_TRUE(reply.error().starts_with(c.error)) << c.name << ": " << reply.error();
        EXPECT_EQ(registered(), nullptr) << c.name;
    }

    // With nothing registered, status still answers and stop still succeeds with null.
    EXPECT_EQ(call("get_gemini_watcher_status")->dump(), kIdle);
    EXPECT_EQ(call("stop_gemini_watcher").value(), nullptr);
    // Replaces the unreadable file left by the last case. The saved selection lists no projects,
    // so "app" below can come only from the command's argument.
    configure(true, "~/.gemini", "SELECTED");
    ASSERT_EQ(call("start_gemini_watcher", {{"projects", test::Json::array({"app"})}}).value(), nullptr);
    ASSERT_NE(registered(), nullptr);
    // The list given is what is watched.
    EXPECT_EQ(watched_lines(), std::vector<std::string>{"📂 Watching Gemini project: app"});
    EXPECT_EQ(call("get_gemini_watcher_status")->dump(),
              R"({"is_running":true,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})");
    // Must come before the stop, after which registered() returns null.
    const auto finished = registered()->finished_waiter();
    EXPECT_EQ(call("stop_gemini_watcher").value(), nullptr);
    EXPECT_EQ(registered(), nullptr);
    EXPECT_TRUE(finished(20s));
    EXPECT_EQ(call("get_gemini_watcher_status")->dump(), kIdle);
}

TEST_F(GeminiWatcherCommands, StartUpWatchesTheListedProjectsByPath) {
    open_database();
    std::filesystem::create_directories(home_ / ".gemini" / "tmp" / "app" / "chats");
    test::write_file(home_ / ".gemini" / "tmp" / "app" / ".project_root", "/home/u/app");
    configure(true, "~/.gemini");
    start_enabled_watchers(*state_);
    ASSERT_NE(registered(), nullptr);
    const auto first_finished = registered()->finished_waiter();
    // A folder without sessions is named "gemini-2bf7c3a6": only its path names its folder.
    std::filesystem::create_directories(home_ / ".gemini" / "tmp" / "2bf7c3a6ffff" / "chats");
    // The second fill replaces the running watcher, which is why the first one's waiter must
    // report an end.
    start_enabled_watchers(*state_);
    ASSERT_NE(registered(), nullptr);
    EXPECT_TRUE(first_finished(20s));
    const auto lines = watched_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "📂 Watching Gemini project: app"), lines.end());
    // The folder was created after the first fill, so this line proves the second fill listed
    // projects afresh. The name shown is the first eight characters of "2bf7c3a6ffff".
    EXPECT_NE(std::find(lines.begin(), lines.end(), "📂 Watching Gemini project: 2bf7c3a6"), lines.end());
}

}  // namespace
}  // namespace tessaroke::commands
