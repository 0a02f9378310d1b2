// The watcher start-up on a fresh install.
#include "commands/watchers.h"

#include <thread>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/dispatch.h"
#include "config/provider_config.h"
#include "events/handlers.h"
#include "commands/config_commands.h"
#include "common/digest.h"
#include "providers/cursor/cursor_fixture.h"
#include "providers/cursor/discovery.h"
#include "providers/claude/watcher.h"
#include "providers/codex/watcher.h"
#include "providers/copilot/watcher.h"
#include "providers/cursor/watcher.h"
#include "providers/gemini/watcher.h"
#include "providers/opencode/watcher.h"
#include "shutdown/shutdown.h"
#include "support/eventually.h"
#include "support/files.h"

namespace tessaroke::commands {
namespace {

using testing::eventually;

// Starts with an open database and no watcher. A test that needs sessions recorded starts
// `recorder_` itself. The end has a fixed order: the watchers and their threads, then the
// recorder, then the base fixture.
class FreshInstall : public test::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        open_database();
    }
    // The watcher threads log into the home: they end before it goes.
    void TearDown() override {
        // The waiters are taken out before the map is cleared, because the watchers they come from
        // are destroyed with it. They are called after the lock is released, so a thread that
        // still needs the registry in order to end can get it.
        std::vector<providers::common::watcher_core::WatcherCore::FinishedWaiter> waiters;
        state_->watchers->with_lock([&](WatcherRegistry::Map& map) {
            for (auto& [id, watcher] : map) {
                // Only Claude watchers may be registered under this fixture: `get` gives null for
                // any other kind, and the result is used directly.
                waiters.push_back(watcher.get<providers::claude::watcher::ClaudeWatcher>()->finished_waiter());
            }
            map.clear();
        });
        for (const auto& finished : waiters) {
            EXPECT_TRUE(finished(std::chrono::seconds(20)));
        }
        // A test that never started the recorder has nothing to join. Otherwise the signal comes
        // first, since the recorder was started with this coordinator and the join waits for it to
        // end.
        if (recorder_.joinable()) {
            ASSERT_TRUE(shutdown_.signal().has_value());
            recorder_.join();
        }
        CommandTest::TearDown();
    }

    // Declared before the thread that uses it. Members are destroyed in reverse order, so the
    // thread is joined while the coordinator still exists.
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
    // Started before the watchers, so the event bus has its listener by the time the first session
    // is seen.
    recorder_ = events::handlers::DatabaseEventHandler::start(
        events::handlers::DatabaseEventHandler(state_->event_bus, shutdown_));

    start_enabled_watchers(*state_);
    const auto status = run(get_claude_watcher_status, "get_claude_watcher_status");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["is_running"], true);

    const std::string cwd = (home_ / "work/first").string();
    std::filesystem::create_directories(cwd);
    // The projects folder first appears with this file, after the watcher has started, so the
    // session is found only if the watcher copes with a folder made later.
    test::write_file(home_ / ".claude/projects/-work-first/s-first.jsonl",
                     R"({"type":"user","uuid":"u1","sessionId":"s-first","timestamp":"2025-06-01T10:00:00Z","cwd":")" +
                         cwd + R"(","message":{"role":"user","content":"hello"}})" "\n");
    // The row is written by other threads, so the test polls for it. The check after that also
    // shows that the session was stored once and not twice.
    EXPECT_TRUE(eventually([&] { return !query("SELECT session_id FROM agent_sessions").empty(); }));
    EXPECT_EQ(query("SELECT session_id FROM agent_sessions"), std::vector<std::string>{"s-first"});
}

// Whichever of the six a registered watcher holds: its address and the wait for its thread.
struct Held {
    // Kept without a type so that watchers of six classes fit one struct. It serves to tell
    // whether there is a watcher and whether it is still the same one, and is not followed.
    const void* address = nullptr;
    // Empty when no watcher was found.
    providers::common::watcher_core::WatcherCore::FinishedWaiter finished;
};

// Tries the listed types in turn and takes the first one the registered watcher holds.
template <typename W, typename... Rest>
Held held_of(const Watcher& watcher) {
    if (const W* found = watcher.get<W>()) {
        return {found, found->finished_waiter()};
    }
    // `if constexpr` drops the recursive call once no types are left; with an empty list it would
    // not compile, as `W` needs a type.
    if constexpr (sizeof...(Rest) > 0) {
        return held_of<Rest...>(watcher);
    } else {
        // The entry holds none of the listed types, as is the case for a wait on a folder. The
        // null address is how the tests tell this from having no entry.
        return {};
    }
}

TEST_F(FreshInstall, AStoppedWatcherStillReportsTheUploadQueue) {
    const std::string failed = add_session("s-failed");
    ASSERT_FALSE(failed.empty());
    // One failed upload is put in place while no watcher has been started. The status must still
    // count it beside `is_running` false.
    execute("UPDATE agent_sessions SET sync_failed_reason = 'refused' WHERE id = '" + failed + "'");
    const auto status = run(get_claude_watcher_status, "get_claude_watcher_status");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["is_running"], false);
    EXPECT_EQ((*status)["failed_uploads"], 1);
}

// Saves settings through the command and looks at what the registry holds afterwards. One test can
// replace a watcher several times, so the waits for their threads are collected in `waiters_`
// along the way; by TearDown the earlier watchers are no longer in the map.
class SettingsFollow : public test::CommandTest {
protected:
    void TearDown() override {
        // Clearing the map ends what is still registered, and only then are the threads waited
        // for. A wait before that would run out its 20 seconds on a watcher still at work.
        state_->watchers->with_lock([](WatcherRegistry::Map& map) { map.clear(); });
        for (const auto& finished : waiters_) {
            EXPECT_TRUE(finished(std::chrono::seconds(20)));
        }
        CommandTest::TearDown();
    }

    // The watcher registered for `id` now, if any.
    std::optional<Held> registered(const std::string& id = "") {
        return state_->watchers->with_lock([&](WatcherRegistry::Map& map) -> std::optional<Held> {
            // An empty id takes the first entry. In an empty map `begin` equals `end`, so this too
            // gives no value.
            const auto found = id.empty() ? map.begin() : map.find(id);
            if (found == map.end()) {
                return std::nullopt;
            }
            return held_of<providers::claude::watcher::ClaudeWatcher, providers::codex::watcher::CodexWatcher,
                           providers::copilot::watcher::CopilotWatcher, providers::cursor::watcher::CursorWatcher,
                           providers::gemini::watcher::GeminiWatcher, providers::opencode::watcher::OpenCodeWatcher>(
                found->second);
        });
    }
    // Its thread is waited for before the home goes, whoever stops it.
    void forget(const std::optional<Held>& held) {
        // Passes over a missing entry and also one that only waits for its folder, since its
        // `Held` has no waiter.
        if (held && held->finished) {
            waiters_.push_back(held->finished);
        }
    }

    // Goes through the command, which brings the registry in line with the settings as well as
    // storing them. Tests that store settings with `config::save_provider_config` start the
    // watcher by a call of their own.
    CommandResult save(const std::string& id, const test::Json& config) {
        return run(save_provider_config_command, "save_provider_config_command", {{"providerId", id}, {"config", config}});
    }

    static test::Json all_projects(const std::string& home, bool enabled) {
        return {{"enabled", enabled},
                {"homeDirectory", home},
                {"projectSelection", "ALL"},
                {"selectedProjects", test::Json::array()},
                {"lastScanned", nullptr},
                {"syncMode", "Nothing"}};
    }

    // Filled by `forget` and emptied by nobody: each waiter is called once in TearDown.
    std::vector<providers::common::watcher_core::WatcherCore::FinishedWaiter> waiters_;
};

TEST_F(SettingsFollow, EachProviderWatchesFromItsSwitchOnAndStopsWhenSwitchedOff) {
    const struct {
        const char* id;
        const char* home;
        const char* folder;  // what the tool has made before its first session
    } cases[] = {
        {"claude-code", "~/.claude", ".claude"},
        {"codex", "~/.codex", ".codex/sessions"},
        {"github-copilot", "~/.copilot", ".copilot/session-state"},
        {"opencode", "~/.local/share/opencode", ".local/share/opencode/storage"},
        {"cursor", "~/.cursor", ".config/cursor/chats"},  // the tool's own place: no folder set
        {"gemini-code", "~/.gemini", ".gemini/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::filesystem::create_directories(home_ / c.folder);
        // One configuration is carried through all the steps and a single field changes before
        // each save, so each outcome can be put down to that field.
        test::Json config = all_projects(c.home, false);
        ASSERT_TRUE(save(c.id, config).has_value());
        EXPECT_FALSE(registered(c.id));

        // On, with no project yet: watching at once, as start-up would.
        config["enabled"] = true;
        ASSERT_TRUE(save(c.id, config).has_value());
        const auto first = registered(c.id);
        ASSERT_TRUE(first && first->address);
        // Noted before the next saves, which may drop this watcher from the registry while its
        // thread is still ending.
        forget(first);

        // A change that does not touch what is watched keeps the watcher.
        config["syncMode"] = "Metrics Only";
        ASSERT_TRUE(save(c.id, config).has_value());
        // An equal address shows that the watcher was left running and not replaced by a new one.
        EXPECT_EQ(registered(c.id)->address, first->address);

        // The same folder, written another way, is a new folder: the watcher starts again.
        // (Cursor's default text stands for the tool's own place, its configuration folder.)
        config["homeDirectory"] =
            c.id == std::string("cursor") ? (home_ / ".config/cursor").string() : (home_ / std::string(c.home).substr(2)).string();
        // For codex the text goes from "~/.codex" to the home folder joined with ".codex", as
        // `substr(2)` drops the tilde and the slash. Both name one folder, so the restart follows
        // from the changed text alone.
        ASSERT_TRUE(save(c.id, config).has_value());
        const auto second = registered(c.id);
        ASSERT_TRUE(second && second->address);
        forget(second);
        EXPECT_NE(second->address, first->address);

        config["enabled"] = false;
        ASSERT_TRUE(save(c.id, config).has_value());
        // No entry at all, which also rules out a wait for the folder.
        EXPECT_FALSE(registered(c.id));
    }
}

TEST_F(SettingsFollow, AFolderThatCannotBeWatchedStopsTheOldWatcherAndStillSaves) {
    std::filesystem::create_directories(home_ / ".claude");
    test::Json config = {{"enabled", true}, {"homeDirectory", "~/.claude"}, {"projectSelection", "ALL"},
                         {"selectedProjects", test::Json::array()}};
    ASSERT_TRUE(save("claude-code", config).has_value());
    // Must come before the second save, which takes this watcher out of the registry.
    forget(registered("claude-code"));
    ASSERT_TRUE(registered("claude-code"));

    config["homeDirectory"] = "~/nowhere";
    ASSERT_TRUE(save("claude-code", config).has_value());
    // The old watcher is gone; what stands is the wait for the new folder.
    const auto now = registered("claude-code");
    // There is an entry, but it holds none of the six watchers. A missing entry would fail the
    // first half of this check, and a kept watcher the second.
    EXPECT_TRUE(now && !now->address);
    // The text is stored as it was given, with its tilde, although there is no such folder.
    EXPECT_EQ(config::load_provider_config("claude-code")->home_directory, "~/nowhere");
}


// A provider switched on before its tool made its folder.
class FolderToCome : public SettingsFollow {
protected:
    void SetUp() override {
        SettingsFollow::SetUp();
        open_database();
        // Runs from the start for every test here, so a session written as soon as a folder
        // appears already has its listener.
        recorder_ = events::handlers::DatabaseEventHandler::start(
            events::handlers::DatabaseEventHandler(state_->event_bus, shutdown_));
    }
    void TearDown() override {
        // Waits that never became a watcher are collected here, since `forget` passes over them.
        // This has to happen before the base TearDown clears the map.
        state_->watchers->with_lock([&](WatcherRegistry::Map& map) {
            for (auto& [id, watcher] : map) {
                if (const auto* wait = watcher.get<FolderWait>()) {
                    waiters_.push_back(wait->finished_waiter());
                }
            }
        });
        // The recorder ends before the watchers here; the base TearDown clears them and waits for
        // their threads afterwards. The signal is checked with EXPECT, so a failure still lets the
        // join and the base TearDown run.
        EXPECT_TRUE(shutdown_.signal().has_value());
        recorder_.join();
        SettingsFollow::TearDown();
    }

    // False both for a provider with no entry and for one whose watcher has started, so a false
    // does not mean that watching began.
    bool waiting(const std::string& id) {
        return state_->watchers->with_lock([&](WatcherRegistry::Map& map) {
            const auto found = map.find(id);
            return found != map.end() && found->second.get<FolderWait>() != nullptr;
        });
    }

    // The fixture files below `from`, placed below `to` with the working folder filled in.
    void install(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& cwd) {
        // `from` has to be relative: joining an absolute path would replace the fixture root.
        const auto source = std::filesystem::path(TESSAROKE_FIXTURES) / from;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
            if (entry.is_regular_file()) {
                std::string text = test::read_file(entry.path());
                // The three marks all become the same working folder, so whichever of them a
                // fixture file uses, its session belongs to a folder that exists.
                for (const char* mark : {"@CWD@", "@APP@", "@NOTES@"}) {
                    text = testing::replace_all(std::move(text), mark, cwd);
                }
                // The place below the source is kept: `a/b.json` below `from` lands at `a/b.json`
                // below `to`. Only regular files are copied, so an empty folder in the fixtures
                // does not appear.
                test::write_file(to / std::filesystem::relative(entry.path(), source), text);
            }
        }
    }

    shutdown::ShutdownCoordinator shutdown_;
    std::jthread recorder_;
};

TEST_F(FolderToCome, EachProviderStartsWatchingWhenItsFolderAppears) {
    const std::string cwd = (home_ / "work/first").string();
    std::filesystem::create_directories(cwd);
    const std::string rollout = "rollout-2025-10-02T09-14-03-0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
    // One chat id names the folder of the store and goes into its meta record, so the two agree.
    const std::string chat = "0b6ad3a4-5c1e-4f2a-9d3b-7e8f9a0b1c2d";
    const struct {
        const char* id;
        const char* home;
        // A function and not a finished file, because it may run only after the wait has been
        // seen. The captured locals outlive the loop that calls it.
        std::function<void()> tool_writes;  // the folder and a first session in it, at once
    } cases[] = {
        {"claude-code", "~/.claude",
         [&] {
             test::write_file(home_ / ".claude/projects/-work-first/s-first.jsonl",
                              R"({"type":"user","uuid":"u1","sessionId":"s-first","timestamp":"2025-06-01T10:00:00Z","cwd":")" +
                                  cwd + R"(","message":{"role":"user","content":"hello"}})" "\n");
         }},
        {"codex", "~/.codex",
         [&] {
             install("codex/home/.codex/sessions/2025/10/02", home_ / ".codex/sessions/2025/10/02", cwd);
         }},
        {"github-copilot", "~/.copilot",
         [&] {
             // Two events, one per line: the session start, which carries the working folder, and
             // a user message. The line ends stand outside the raw strings, where `\n` is a real
             // newline and not two characters.
             test::write_file(
                 home_ / ".copilot/session-state/3f2b9c1e/events.jsonl",
                 R"({"type":"session.start","id":"e1","timestamp":"2026-06-30T10:00:00.000Z","parentId":null,"data":{"sessionId":"3f2b9c1e","version":1,"producer":"copilot-agent","copilotVersion":"1","startTime":"2026-06-30T10:00:00.000Z","context":{"cwd":")" +
                     cwd + R"("}}})" "\n" R"({"type":"user.message","id":"e2","timestamp":"2026-06-30T10:00:01.000Z","parentId":"e1","data":{"content":"hello"}})" "\n");
         }},
        {"opencode", "~/.local/share/opencode",
         [&] { install("opencode/storage", home_ / ".local/share/opencode/storage", cwd); }},
        {"cursor", "~/.cursor",
         [&] {
             // The store's path is built from the working folder: the chats folder, the MD5 of
             // `cwd` in hex, the chat id, then `store.db`.
             providers::cursor::test::StoreWriter writer(providers::cursor::chats_dir("~/.cursor") /
                                                         common::md5_hex(cwd) / chat / "store.db");
             // Inside this raw string `\n` stays a backslash and a letter, which is the JSON
             // escape for a newline within the content.
             writer.add_blob(R"({"role":"user","content":"<user_info>\nWorkspace Path: )" + cwd + R"(\n</user_info>"})");
             writer.add_blob(R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})");
             writer.set_meta(providers::cursor::test::meta_json(chat, "", "Chat", 1781000000000, "composer-2"));
         }},
        {"gemini-code", "~/.gemini",
         [&] {
             install("gemini/home/.gemini/tmp/app", home_ / ".gemini/tmp/app", cwd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const test::Json config = all_projects(c.home, true);
        // The folder does not exist yet, so the save succeeds and leaves a wait in the registry
        // instead of a watcher.
        ASSERT_TRUE(save(c.id, config).has_value());
        EXPECT_TRUE(waiting(c.id));

        c.tool_writes();
        // Narrowed to this provider, because rows from the earlier rounds of the loop are still in
        // the database.
        const std::string rows = "SELECT session_id FROM agent_sessions WHERE provider = '" + std::string(c.id) + "'";
        EXPECT_TRUE(eventually([&] { return !query(rows).empty(); }));
        // The row and the change from wait to watcher come from other threads, so each is polled
        // on its own. The first half guards against a missing entry, the second against one that
        // is still a wait.
        EXPECT_TRUE(eventually([&] { return registered(c.id) && registered(c.id)->address; }));
        forget(registered(c.id));
    }
}

TEST_F(FolderToCome, TheStartCommandWaitsForTheFolderToo) {
    const std::string cwd = (home_ / "work/first").string();
    std::filesystem::create_directories(cwd);
    config::ProviderConfig settings;
    settings.enabled = true;
    settings.home_directory = "~/.codex";
    settings.project_selection = "ALL";
    ASSERT_TRUE(config::save_provider_config("codex", settings).has_value());
    // The start command answers success although there is no folder to watch; the registry shows
    // that it is waiting.
    const auto started = run(start_codex_watcher, "start_codex_watcher", {{"projects", test::Json::array()}});
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(waiting("codex"));

    // The same change as after a save: once the folder is there, the session is recorded and a
    // real watcher takes the place of the wait.
    install("codex/home/.codex/sessions/2025/10/02", home_ / ".codex/sessions/2025/10/02", cwd);
    EXPECT_TRUE(eventually([&] { return !query("SELECT session_id FROM agent_sessions").empty(); }));
    EXPECT_TRUE(eventually([&] { return registered("codex") && registered("codex")->address; }));
    forget(registered("codex"));
}

}  // namespace
}  // namespace tessaroke::commands
