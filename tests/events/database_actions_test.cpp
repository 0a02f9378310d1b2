// The database consumer's production actions against a real, migrated database.
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/fixture.h"
#include "database/sessions.h"
#include "events/handlers.h"
#include "support/eventually.h"
#include "support/log_lines.h"

namespace tessaroke::events::handlers {
namespace {

using namespace std::chrono_literals;

// Runs the consumer's handling against the fixture's database, either by calling it directly
// through handle or, in the last test, by starting its thread.
class DatabaseActionsTest : public database::test::DatabaseTest {
protected:
    // Calls handle_event on the test's own thread, so its result and the changed row can be
    // checked at once, with no waiting. The bus and coordinator are there for the constructor;
    // nothing is published.
    Result<void> handle(std::string provider, types::SessionEventPayload payload) {
        auto bus = bus::EventBus::create(4).value();
        DatabaseEventHandler handler(bus, shutdown::ShutdownCoordinator());
        return handler.handle_event(types::SessionEvent{std::move(provider), std::move(payload), 1, {}});
    }

    // ASSERT_TRUE returns from this helper only; a caller carries on after a failed insert, with
    // the failure recorded.
    void insert_row(const std::string& session_id) {
        auto inserted = database::insert_session({.provider = "codex",
                                                  .project_name = "proj",
                                                  .session_id = session_id,
                                                  .file_name = "rollout.jsonl",
                                                  .file_path = "/cache/rollout.jsonl",
                                                  .file_size = 777,
                                                  .file_hash = "hash-1"});
        ASSERT_TRUE(inserted.has_value()) << inserted.error();
    }
};

TEST_F(DatabaseActionsTest, CompletedSessionGetsItsTimesAndKeepsItsFileFacts) {
    insert_row("s1");
    const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
    const auto end = start + 90s;
    auto done = handle("codex", types::SessionCompleted{"s1", start, end});
    ASSERT_TRUE(done.has_value()) << done.error();
    // Joining with || gives NULL if any column is NULL, so one missing value fails the comparison.
    // The end is 1700000000000 + 90000 = 1700000090000 and the duration 90000 ms; the first four
    // values are those insert_row wrote.
    EXPECT_EQ(query("SELECT file_name || '|' || file_path || '|' || file_size || '|' || file_hash || '|' || "
                    "session_start_time || '|' || session_end_time || '|' || duration_ms FROM agent_sessions"),
              std::vector<std::string>{"rollout.jsonl|/cache/rollout.jsonl|777|hash-1|1700000000000|1700000090000|90000"});

    // Completion updates an existing row and does not create one; an unknown session comes back as
    // an error naming it.
    auto missing = handle("codex", types::SessionCompleted{"nope", start, end});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Session nope not found in database");
}

TEST_F(DatabaseActionsTest, SyncFailureSetsTheRowsReason) {
    insert_row("s2");
    auto done = handle("codex", types::SessionSyncFailed{"s2", "Upload failed: 400 Bad Request"});
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(query("SELECT sync_failed_reason FROM agent_sessions WHERE session_id = 's2'"),
              std::vector<std::string>{"Upload failed: 400 Bad Request"});
}

TEST_F(DatabaseActionsTest, UpdatedSessionIsRecordedFromItsCanonicalFile) {
    const auto file = home_->root() / "s3.jsonl";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the event is handled.
    std::ofstream(file) << R"({"uuid":"u1","timestamp":"2025-01-02T10:00:00Z","type":"user"})";
    auto done = handle("claude-code", types::SessionUpdated{"s3", "proj", file.string(), 61});
    ASSERT_TRUE(done.has_value()) << done.error();
    // coalesce puts text in place of a NULL hash, which would otherwise turn the joined row into
    // NULL.
    EXPECT_EQ(query("SELECT provider || '|' || project_name || '|' || file_size || '|' || "
                    "coalesce(file_hash, 'no hash') FROM agent_sessions WHERE session_id = 's3'"),
              std::vector<std::string>{"claude-code|proj|61|no hash"});
}

// Another program holding the database's write lock: the consumer says so once, keeps every event
// while it waits, and records them all once the lock is released.
TEST_F(DatabaseActionsTest, EventsWaitOutALockHeldElsewhereSaidOnceAndAreAllRecordedAfter) {
    constexpr int kSessions = 40;
    auto actions = production_database_actions();
    const auto attempts = std::make_shared<std::atomic<int>>(0);
    // The initializer copies the production function into take before the assignment replaces it,
    // so each call is counted and then passed on unchanged.
    actions.in_write_lock = [attempts, take = actions.in_write_lock](std::chrono::milliseconds wait,
                                                                      const std::function<void()>& record) {
        ++*attempts;
        return take(wait, record);
    };
    const auto taken = std::make_shared<std::atomic<int>>(0);
    actions.taken = [taken](const types::SessionEvent&) { ++*taken; };
    auto bus = bus::EventBus::create(1000).value();
    shutdown::ShutdownCoordinator shutdown;
    auto consumer = DatabaseEventHandler::start(DatabaseEventHandler(bus, shutdown, std::move(actions)));
    const auto events_log = [&] { return testing::log_lines(home_->logs() / "events.log"); };

    // Takes the write lock at once, without waiting for a first write, so the consumer finds it
    // held from its first event on.
    ASSERT_TRUE(own_->execute_batch("BEGIN IMMEDIATE"));
    for (int i = 0; i < kSessions; ++i) {
        const std::string id = "s" + std::to_string(i);
        const auto file = home_->root() / (id + ".jsonl");
        std::ofstream(file) << R"({"uuid":"u1","timestamp":"2025-01-02T10:00:00Z","type":"user"})";
        ASSERT_TRUE(bus.publish("claude-code", types::SessionUpdated{id, "proj", file.string(), 61}).has_value());
    }
    // Every event taken and tried again after the lock was first met.
    ASSERT_TRUE(testing::eventually([&] { return *taken == kSessions && *attempts >= 3; }));
    // The transaction wrote nothing; ending it only releases the lock.
    ASSERT_TRUE(own_->execute_batch("ROLLBACK"));

    EXPECT_TRUE(testing::eventually(
        [&] { return query("SELECT count(*) FROM agent_sessions") == std::vector<std::string>{std::to_string(kSessions)}; }));
    // Sent after the rows are counted, so no event is left waiting; the join then makes sure the
    // closing line is in the log.
    ASSERT_TRUE(shutdown.signal().has_value());
    consumer.join();
    const auto lines = events_log();
    // Guards the indexing and the begin() + 1 below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, "WARN");
    // Only the start is compared, because the rest of the line tells how many events were waiting,
    // which depends on timing.
    EXPECT_TRUE(lines[0].message.starts_with("The database is locked by another program: database is locked; "))
        << lines[0].message;
    // Exact equality shows that at least three attempts on a locked database gave a single
    // warning.
    EXPECT_EQ(std::vector<testing::LogLine>(lines.begin() + 1, lines.end()),
              (std::vector<testing::LogLine>{{"INFO", "Database handler recording again: the database can be written"},
                                             {"INFO", "Database handler gracefully shutting down"}}));
}

}  // namespace
}  // namespace tessaroke::events::handlers
