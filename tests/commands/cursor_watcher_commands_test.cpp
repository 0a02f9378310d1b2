// The Cursor watcher commands and its start-up entry.
#include "commands/watchers.h"

#include <gtest/gtest.h>

#include "commands/config_commands.h"
#include "common/digest.h"
#include "config/provider_config.h"
#include "providers/cursor/cursor_fixture.h"
#include "providers/cursor/watcher.h"
#include "providers/session_scanner.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke::commands {
namespace {

using namespace std::chrono_literals;
using providers::cursor::watcher::CursorWatcher;
using Json = nlohmann::json;

// Stores the record through the configuration layer instead of the save command. A failed
// assertion here returns from this helper only; the calling test carries on.
void configure(bool enabled) {
    config::ProviderConfig config;
    config.enabled = enabled;
    ASSERT_TRUE(config::save_provider_config("cursor", config).has_value());
}

// Builds its own small application instead of using the shared command fixture: a temporary home,
// a managed state with an empty watcher registry, and no database. The tests start watchers
// through the commands or the start-up entry, then look into the registry to see what was
// registered.
class CursorWatcherCommands : public ::testing::Test {
protected:
    // The default member initializers have already run at this point, so both the application and
    // the state exist when one is handed to the other.
    CursorWatcherCommands() { app_.handle().manage(state_); }

    // Runs while the home and the state are still alive, so a watcher is finished before the
    // folders it reads go away.
    void TearDown() override { stop_all(); }

    // Takes a waiter from each watcher before the map is cleared, because the entries are gone
    // afterwards, and waits outside the lock so that the registry is not held for up to 20
    // seconds. Precondition: the map holds `CursorWatcher` entries only, as the pointer is used
    // directly. Tests that register a `FolderWait` clear the map themselves.
    void stop_all() {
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
    // On failure the empty string matches neither expected status text, so the caller's comparison
    // fails as well.
    std::string status() {
        const auto reply = run(get_cursor_watcher_status, "get_cursor_watcher_status");
        EXPECT_TRUE(reply.has_value());
        return reply ? reply->dump() : "";
    }
    bool registered() {
        return state_->watchers->with_lock([](WatcherRegistry::Map& map) { return map.contains("cursor"); });
    }

    // Declared first, so the home is set up before the members below are built and is destroyed
    // after them.
    testing::TempHome home_;
    // Where the tool keeps its chats in this home: its configuration folder is set.
    std::filesystem::path chats_ = home_.root() / ".config" / "cursor" / "chats";
    shell::App app_ = shell::Builder().build(testing::test_context());
    // The upload queue is null: what these tests run has to work without one.
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>(
        AppState{std::make_shared<WatcherRegistry>(), nullptr, events::bus::EventBus::create(10).value()});
};

constexpr const char* kIdle = R"({"is_running":false,"active_sessions":0})";

TEST_F(CursorWatcherCommands, StartNeedsTheChatsFolderAndAnEnabledProvider) {
    configure(true);
    // A missing chats folder is waited for.
    ASSERT_TRUE(start().has_value());
    // The start succeeded, but the entry's type tells that it is a wait for the folder and not a
    // running watcher.
    EXPECT_TRUE(state_->watchers->with_lock([](WatcherRegistry::Map& map) {
        return map.size() == 1 && map.begin()->second.get<FolderWait>() != nullptr;
    }));
    // Removes the wait before the folder appears, so that `registered()` below can only be true if
    // the next start adds an entry.
    state_->watchers->with_lock([](WatcherRegistry::Map& map) { map.clear(); });
    std::filesystem::create_directories(chats_);
    configure(false);
    // With the chats folder now present, the disabled provider is the one reason left to fail. The
    // refused start must leave no entry behind.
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

TEST_F(CursorWatcherCommands, StartsAtStartUpWaitingForItsChatsFolder) {
    configure(true);
    start_enabled_watchers(*state_);
    EXPECT_TRUE(state_->watchers->with_lock([](WatcherRegistry::Map& map) {
        return map.size() == 1 && map.begin()->second.get<FolderWait>() != nullptr;
    }));
    // The folder now exists with a chat directory two levels down but no store in it. The start-up
    // entry is run again while the wait from the first run is still registered.
    std::filesystem::create_directories(chats_ / "0123" / "7c0e4a8e-2b1d-4f57-9a3e-0d6c2f1b9a44");
    start_enabled_watchers(*state_);
    EXPECT_TRUE(registered());
    // Emptied here because `stop_all` in the teardown treats each entry as a `CursorWatcher`.
    state_->watchers->with_lock([](WatcherRegistry::Map& map) { map.clear(); });
}

// A message part or a metadata field of a type Cursor never writes costs that field, never the
// chat: start-up, the watcher, the project list and the historical scan all still find it.
TEST_F(CursorWatcherCommands, AFieldOfAnotherTypeNeitherStopsStartUpNorDropsTheChat) {
    const std::string session = "7c0e4a8e-2b1d-4f57-9a3e-0d6c2f1b9a44";
    const std::string cwd = (home_.root() / "work" / "shop").string();
    // One chat with a single odd value: either in the assistant's content part or in one metadata
    // field, never both.
    struct Case {
        std::string name;
        std::string part;        // the assistant's one content part
        std::string meta_field;  // given `meta_value` in the metadata; none: as Cursor writes it
        std::string meta_value;
    };
    std::vector<Case> cases;
    // Each value is JSON source text pasted into the documents below, covering the JSON types
    // other than string. Five values times three part fields and six metadata fields give 45
    // cases.
    for (const std::string wrong : {"null", "7", "true", "[1]", R"({"a":1})"}) {
        cases.push_back({"part type " + wrong, R"({"type":)" + wrong + R"(,"text":"x"})", ""});
        cases.push_back({"part text " + wrong, R"({"type":"text","text":)" + wrong + "}", ""});
        cases.push_back({"part toolCallId " + wrong, R"({"type":"tool-call","toolCallId":)" + wrong + R"(,"toolName":"Shell","args":{}})", ""});
        for (const char* field : {"name", "mode", "agentId", "latestRootBlobId", "createdAt", "lastUsedModel"}) {
            cases.push_back({std::string(field) + " " + wrong, R"({"type":"text","text":"x"})", field, wrong});
        }
    }
    for (const auto& c : cases) {
        // Leaves the chat of this case as the only one, which the size checks of 1 below depend
        // on.
        std::filesystem::remove_all(chats_);
        // Starts from complete metadata and replaces at most one field, so a failure can be traced
        // to that field.
        nlohmann::json meta = nlohmann::json::parse(
            providers::cursor::test::meta_json(session, "", "Chat", 1781000000000, "composer-2"));
        if (!c.meta_field.empty()) {
            meta[c.meta_field] = nlohmann::json::parse(c.meta_value);
        }
        {
            // The block ends the writer before anything reads the store. The chat's path is the
            // MD5 of the working folder, then the session id.
            providers::cursor::test::StoreWriter writer(chats_ / common::md5_hex(cwd) / session / "store.db");
            // Carries the same working folder as the hashed path; its last part, `shop`, is the
            // project name expected below. In the raw string `\n` stays two characters, which JSON
            // then reads as a newline.
            writer.add_blob(R"({"role":"user","content":"<user_info>\nWorkspace Path: )" + cwd + R"(\n</user_info>"})");
            writer.add_blob(R"({"role":"assistant","content":[)" + c.part + "]}");
            writer.set_meta(meta.dump());
        }
        configure(true);
        start_enabled_watchers(*state_);
        EXPECT_TRUE(registered()) << c.name;
        // Empties the registry so that the start command below is tried from scratch, not on top
        // of the watcher from start-up.
        stop_all();
        const auto started = start();
        EXPECT_TRUE(started.has_value()) << c.name << ": " << started.error();
        // Has to finish before the next case deletes the chats folder.
        stop_all();
        const auto projects =
            run(scan_projects_command, "scan_projects_command", {{"providerId", "cursor"}, {"directory", "~/.cursor"}});
        ASSERT_TRUE(projects.has_value()) << c.name << ": " << projects.error();
        ASSERT_EQ(projects->size(), 1u) << c.name;
        EXPECT_EQ((*projects)[0]["name"], "shop") << c.name;
        const auto sessions = providers::session_scanner::scan_all_sessions_filtered("cursor", "~/.cursor", std::nullopt);
        ASSERT_TRUE(sessions.has_value()) << c.name << ": " << sessions.error();
        // Stops the test unless there is exactly one session, so `front()` below has an element to
        // return.
        ASSERT_EQ(sessions->size(), 1u) << c.name;
        EXPECT_EQ(sessions->front().session_id, session) << c.name;
    }
}

}  // namespace
}  // namespace tessaroke::commands
