// A live watcher feeding the real database consumer: what is written while the app runs ends
// up as rows, however fast it comes.
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "database/connection.h"
#include "events/bus.h"
#include "events/handlers.h"
#include "providers/claude/watcher.h"
#include "shutdown/shutdown.h"
#include "support/database_support.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace tessaroke::events {
namespace {

using namespace std::chrono_literals;
using Path = std::filesystem::path;

// A failed query comes back as -1, which equals no expected count, so a caller that polls goes on
// waiting instead of stopping on an error.
std::int64_t session_rows() {
    auto counted = database::with_connection_mut([](database::Connection& connection) -> Result<std::int64_t> {
        auto statement = TRY(connection.prepare("SELECT COUNT(*) FROM agent_sessions"));
        TRY(statement.step());
        return statement.integer(0);
    });
    return counted.value_or(-1);
}

class LiveRecording : public ::testing::Test {
protected:
    void SetUp() override {
        testing::open_fresh_database();
        config::ProviderConfig config;
        config.enabled = true;
        config.home_directory = "~/.claude";
        config.project_selection = "ALL";
        ASSERT_TRUE(config::save_provider_config("claude-code", config).has_value());
    }

    // Takes the chain down from its source: first the watcher that publishes, then the consumer,
    // then the database it writes to. The waiter is fetched before the reset, because afterwards
    // there is no watcher left to ask.
    void TearDown() override {
        if (watcher_) {
            const auto finished = watcher_->finished_waiter();
            watcher_.reset();
            EXPECT_TRUE(finished(60s));
        }
        // The thread exists only if the test got as far as starting it. The fixture's own bus is
        // still open here, so the consumer has to be told to stop before the join.
        if (recorder_.joinable()) {
            static_cast<void>(shutdown_.signal());
            recorder_.join();
        }
        database::reset_for_tests();
    }

    Path project(int index) const { return home_.root() / ".claude" / "projects" / ("-work-p" + std::to_string(index)); }

    // Two lines of a session of the working folder ~/work/p<index>.
    std::string transcript(int index, const std::string& session_id) const {
        const std::string cwd = (home_.root() / "work" / ("p" + std::to_string(index))).string();
        // Session "s1-7" gets the message ids "s1-7-1" and "s1-7-2". Both lines end in a newline,
        // so the second is as complete as the first.
        return R"({"type":"user","uuid":")" + session_id + R"(-1","timestamp":"2025-06-01T10:00:00Z","sessionId":")" +
               session_id + R"(","cwd":")" + cwd + R"(","message":{"role":"user","content":"hi"}})" "\n" +
               R"({"type":"assistant","uuid":")" + session_id + R"(-2","timestamp":"2025-06-01T10:00:01Z","sessionId":")" +
               session_id + R"(","cwd":")" + cwd +
               R"(","message":{"role":"assistant","content":[{"type":"text","text":"hello"}]}})" "\n";
    }

    testing::TempHome home_;
    // The bus as the app makes it.
    bus::EventBus bus_ = bus::EventBus::create(1000).value();
    shutdown::ShutdownCoordinator shutdown_;
    std::jthread recorder_;
    std::unique_ptr<providers::claude::watcher::ClaudeWatcher> watcher_;
};

TEST_F(LiveRecording, ABurstOfNewSessionsInOldAndNewFoldersIsRecordedWhole) {
    // Five folders with 500 sessions each make 2500 files, two and a half times the 1000 the bus
    // is created with, so the burst is larger than what the bus can hold at once.
    constexpr int kFolders = 5;
    constexpr int kExisting = 3;  // the other two are made during the burst
    constexpr int kPerFolder = 500;
    for (int f = 0; f < kFolders; ++f) {
        std::filesystem::create_directories(home_.root() / "work" / ("p" + std::to_string(f)));
    }
    for (int f = 0; f < kExisting; ++f) {
        std::filesystem::create_directories(project(f));
    }
    recorder_ = handlers::DatabaseEventHandler::start(handlers::DatabaseEventHandler(bus_, shutdown_));
    auto created = providers::claude::watcher::ClaudeWatcher::create({}, nullptr, bus_);
    ASSERT_TRUE(created.has_value()) << created.error();
    watcher_ = std::move(*created);

    for (int i = 0; i < kPerFolder; ++i) {
        for (int f = 0; f < kFolders; ++f) {
            // Folders 3 and 4 come into being here, immediately before their first file, so the
            // watcher can meet a file written before it knew the folder. For folders 0 to 2 the
            // call changes nothing.
            if (i == 0) {
                std::filesystem::create_directories(project(f));
            }
            const std::string id = "s" + std::to_string(f) + "-" + std::to_string(i);
            // The temporary stream is closed at the end of the statement, so this file is complete
            // before the next one begins.
            std::ofstream(project(f) / (id + ".jsonl"), std::ios::binary) << transcript(f, id);
        }
    }

    constexpr std::int64_t kFiles = kFolders * kPerFolder;
    EXPECT_TRUE(testing::eventually([&] { return session_rows() == kFiles; }, 240s))
        << session_rows() << " rows for " << kFiles << " sessions";
}

}  // namespace
}  // namespace tessaroke::events
