/*
 * Tests the two bus consumers with a fake database and recording windows. An event published on
 * the bus is read by each consumer on its own thread: the database consumer queues it and calls
 * the matching action, the front-end consumer delivers it to the window. Some tests close a gate
 * to hold a consumer at a known point, publish behind it, open the gate and compare what came out.
 * Because the threads run apart, results are polled with eventually, and consumers are joined
 * before their closing log lines are compared.
 */
#include "events/handlers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke::events::handlers {
namespace {

using namespace std::chrono_literals;
using types::SessionCompleted;
using types::SessionSyncFailed;
using types::SessionUpdated;
using providers::common::db_helpers::DetectedSession;

using testing::eventually;
using testing::log_lines;
using testing::LogLine;

// Both consumers write to events.log from their own threads, so the order of their lines is not
// fixed; sorting by message makes the comparison independent of it.
std::vector<LogLine> sorted(std::vector<LogLine> lines) {
    std::sort(lines.begin(), lines.end(), [](const LogLine& a, const LogLine& b) { return a.message < b.message; });
    return lines;
}

struct InsertCall {
    std::string provider, project_name, session_id;
    std::filesystem::path file_path;
    std::uint64_t file_size;
    std::optional<std::string> file_hash;
    bool is_historical;
};

// Fake database actions that record their calls; `gate` (when set) holds the first insert back
// until it is opened.
class FakeDatabase {
public:
    // The functions hold this object by pointer, so it has to outlive the consumer using them; a
    // test's jthreads are locals and are joined before the fixture is destroyed.
    DatabaseActions actions() {
        DatabaseActions a;
        a.insert_session_immediately = [this](const DetectedSession& session) -> Result<void> {
            // Comes before the lock: wait_for_gate takes the same mutex, which is not recursive.
            wait_for_gate();
            std::lock_guard lock(mutex_);
            inserts_.push_back({std::string(session.provider), std::string(session.project_name),
                                std::string(session.session_id), session.file_path, session.file_size,
                                session.file_hash, session.is_historical});
            // The call is recorded first, so a failing session still counts in inserts().
            if (session.session_id == fail_session_) {
                return fail("boom");
            }
            return {};
        };
        a.complete_session = [this](const SessionCompleted& completed) -> Result<void> {
            std::lock_guard lock(mutex_);
            completed_.push_back(completed.session_id);
            return {};
        };
        a.mark_session_sync_failed = [this](const std::string& session, const std::string& reason) -> Result<void> {
            std::lock_guard lock(mutex_);
            failed_.push_back(session + ": " + reason);
            return {};
        };
        return a;
    }

    // Writes without the mutex, so call it before the consumer thread starts.
    void fail_for(std::string session) { fail_session_ = std::move(session); }
    void close_gate() {
        std::lock_guard lock(mutex_);
        gated_ = true;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gated_ = false;
        }
        gate_.notify_all();
    }
    bool waiting_at_gate() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    // Returns a copy made under the lock, so a test can compare it while the consumer goes on
    // recording.
    std::vector<InsertCall> inserts() {
        std::lock_guard lock(mutex_);
        return inserts_;
    }
    std::vector<std::string> completed() {
        std::lock_guard lock(mutex_);
        return completed_;
    }
    std::vector<std::string> failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    void wait_for_gate() {
        std::unique_lock lock(mutex_);
        // Set under the mutex, which stays held until wait releases it: whoever reads true knows
        // the insert is blocked. With the gate open it is set to false and wait returns at once.
        waiting_ = gated_;
        gate_.wait(lock, [&] { return !gated_; });
        waiting_ = false;
    }

    std::mutex mutex_;
    std::condition_variable gate_;
    bool gated_ = false;
    bool waiting_ = false;
    std::string fail_session_;
    std::vector<InsertCall> inserts_;
    std::vector<std::string> completed_;
    std::vector<std::string> failed_;
};

// A window whose first delivery waits until it is let go, to make the front-end consumer fall behind.
class GatedWindow final : public shell::Window {
public:
    const std::string& label() const override { return label_; }
    void deliver(const std::string& event, const std::string& payload) override {
        // One lock covers the wait and the append, so a delivery appears in count() only after the
        // gate let it through. The wait releases the mutex meanwhile, so open_gate and
        // waiting_at_gate can get in.
        std::unique_lock lock(mutex_);
        waiting_ = gated_;
        gate_.wait(lock, [&] { return !gated_; });
        waiting_ = false;
        events_.emplace_back(event, payload);
    }
    void set_theme(const std::optional<std::string>&) override {}
    std::string theme() const override { return "light"; }

    void close_gate() {
        std::lock_guard lock(mutex_);
        gated_ = true;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gated_ = false;
        }
        gate_.notify_all();
    }
    bool waiting_at_gate() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::string label_ = "main";
    std::mutex mutex_;
    std::condition_variable gate_;
    bool gated_ = false;
    bool waiting_ = false;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Holds what the consumers share with the test. The threads are returned to the test rather than
// kept here, so they end with the test body, before these members are destroyed.
class ConsumersTest : public ::testing::Test {
protected:
    ConsumersTest() : app_(shell::Builder().build(testing::test_context())) {}

    void SetUp() override { app_.add_window(window_); }

    std::vector<LogLine> events_log() const { return log_lines(home_.logs() / "events.log"); }
    std::vector<LogLine> provider_log(const std::string& provider) const {
        return log_lines(home_.logs() / (provider + ".log"));
    }

    std::jthread start_database_consumer() {
        auto actions = database_.actions();
        // The counter is captured as a shared_ptr copy, so it lives as long as the consumer's
        // actions do. It counts events leaving the bus, which may be well before they are
        // recorded.
        actions.taken = [taken = taken_](const types::SessionEvent&) { ++*taken; };
        return DatabaseEventHandler::start(DatabaseEventHandler(*bus_, shutdown_, std::move(actions)));
    }
    std::jthread start_frontend_consumer() {
        return FrontendEventHandler::start(FrontendEventHandler(app_.handle(), *bus_, shutdown_));
    }

    // Declared first, so the temporary home is there before the application is built and goes away
    // last.
    testing::TempHome home_;
    shell::App app_;
    std::shared_ptr<testing::RecordingWindow> window_ = std::make_shared<testing::RecordingWindow>("main");
    // An optional, so that a test can drop the last sender with reset().
    std::optional<bus::EventBus> bus_ = bus::EventBus::create(1000).value();
    shutdown::ShutdownCoordinator shutdown_;
    FakeDatabase database_;
    // The events the database consumer has taken off the bus.
    std::shared_ptr<std::atomic<std::size_t>> taken_ = std::make_shared<std::atomic<std::size_t>>(0);
};

TEST_F(ConsumersTest, SessionUpdatedIsRecordedOnceAsLiveAndAnnouncedOnce) {
    auto db = start_database_consumer();
    auto frontend = start_frontend_consumer();
    ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{"s1", "proj", "/cache/s1.jsonl", 321}).has_value());

    ASSERT_TRUE(eventually([&] { return database_.inserts().size() == 1 && window_->events().size() == 1; }));
    const auto call = database_.inserts().at(0);
    EXPECT_EQ(call.provider, "claude-code");
    EXPECT_EQ(call.project_name, "proj");
    EXPECT_EQ(call.session_id, "s1");
    EXPECT_EQ(call.file_path, std::filesystem::path("/cache/s1.jsonl"));
    EXPECT_EQ(call.file_size, 321u);
    EXPECT_EQ(call.file_hash, std::nullopt);
    EXPECT_FALSE(call.is_historical);
    EXPECT_EQ(window_->events(), (std::vector<std::pair<std::string, std::string>>{{"session-updated", "\"s1\""}}));

    // Completed and sync-failed events go to their own actions; only the first reaches the page.
    ASSERT_TRUE(bus_->publish("codex", SessionCompleted{"s2", std::nullopt, std::nullopt}).has_value());
    ASSERT_TRUE(bus_->publish("codex", SessionSyncFailed{"s3", "HTTP 400"}).has_value());
    // Waiting for the sync failure is enough for both checks: the database consumer handles events
    // in the order published, and the completion came first.
    ASSERT_TRUE(eventually([&] { return database_.failed().size() == 1; }));
    EXPECT_EQ(database_.completed(), std::vector<std::string>{"s2"});
    EXPECT_EQ(database_.failed(), std::vector<std::string>{"s3: HTTP 400"});
    // An event after the sync failure shows the failure was passed over, not still pending.
    ASSERT_TRUE(bus_->publish("codex", SessionUpdated{"s4", "p", "/c/s4.jsonl", 1}).has_value());
    // The two consumers run apart: wait for both to have taken the last event.
    ASSERT_TRUE(eventually([&] { return window_->events().size() == 3 && database_.inserts().size() == 2; }));
    EXPECT_EQ(window_->events(), (std::vector<std::pair<std::string, std::string>>{
                                     {"session-updated", "\"s1\""},
                                     {"session-completed", "\"s2\""},
                                     {"session-updated", "\"s4\""}}));
    EXPECT_EQ(database_.inserts().size(), 2u);

    // Sent before the scope ends, because destroying the jthreads joins them.
    shutdown_.signal();
}

TEST_F(ConsumersTest, ADatabaseErrorGoesToTheEventsProviderLogAndTheNextEventIsHandled) {
    database_.fail_for("bad");
    auto db = start_database_consumer();
    ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{"bad", "p", "/c/bad.jsonl", 1}).has_value());
    ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{"good", "p", "/c/good.jsonl", 1}).has_value());
    // Two inserts include the failed one, which is recorded before the fake returns its error.
    ASSERT_TRUE(eventually([&] { return database_.inserts().size() == 2; }));
    // The line is written after the action has returned, so it needs its own wait.
    ASSERT_TRUE(eventually([&] { return !provider_log("claude-code").empty(); }));

    EXPECT_EQ(provider_log("claude-code"), (std::vector<LogLine>{{"ERROR", "Database handler error: boom"}}));
    EXPECT_TRUE(events_log().empty());
    EXPECT_EQ(database_.inserts().at(1).session_id, "good");
    shutdown_.signal();
}

// A recording that takes long (a slow disk) never makes the database consumer lose what the bus
// brings meanwhile: every session is recorded, and an update still waiting gives way to a newer
// one of the same session. The front-end consumer held back lags and says nothing.
TEST_F(ConsumersTest, ASlowRecordingLosesNoSessionTheFrontEndConsumerLagsSilently) {
    constexpr int kMore = 3;
    auto gated = std::make_shared<GatedWindow>();
    // A second application whose only window holds the front-end consumer back.
    auto slow_app = shell::Builder().build(testing::test_context());
    slow_app.add_window(gated);

    // Closed before the consumers start, so that neither can slip past with the first event.
    database_.close_gate();
    gated->close_gate();
    auto db = start_database_consumer();
    auto frontend = FrontendEventHandler::start(FrontendEventHandler(slow_app.handle(), *bus_, shutdown_));

    ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{"first", "p", "/c/f.jsonl", 1}).has_value());
    ASSERT_TRUE(eventually([&] { return database_.waiting_at_gate() && gated->waiting_at_gate(); }));
    // Both consumers hold the first event; more sessions than the bus holds arrive behind it,
    // and then the same session twice.
    // Published in waves the taking keeps up with, as watchers converting between events let it.
    const std::size_t sessions = bus_->capacity() + kMore;
    for (std::size_t i = 0; i < sessions; ++i) {
        const std::string id = "s" + std::to_string(i);
        ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{id, "p", "/c/" + id + ".jsonl", 1}).has_value());
        // Each half capacity the test waits until the database consumer has caught up, or a burst
        // could overrun the bus and lose events. At i = 499, with a capacity of 1000, the count
        // must be 501: s0 to s499 and "first".
        if ((i + 1) % (bus_->capacity() / 2) == 0) {
            ASSERT_TRUE(eventually([&] { return taken_->load() == i + 2; }));
        }
    }
    // The gate is still closed, so both updates wait together and the second replaces the first
    // instead of adding an insert.
    ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{"again", "p", "/c/again.jsonl", 1}).has_value());
    ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{"again", "p", "/c/again.jsonl", 2}).has_value());
    database_.open_gate();
    gated->open_gate();

    // The delivery held at the gate plus the newest events the bus still keeps. With a capacity of
    // 1000, 1005 events follow "first", so the front end misses the 5 oldest of them and delivers
    // 1001.
    const std::size_t front_kept = 1 + bus_->capacity();
    // "first", all the numbered sessions and one for "again": 1 + 1003 + 1 = 1005 with that
    // capacity.
    ASSERT_TRUE(eventually([&] { return database_.inserts().size() == 1 + sessions + 1 && gated->count() == front_kept; }));
    const auto inserts = database_.inserts();
    EXPECT_EQ(inserts.front().session_id, "first");
    for (std::size_t i = 0; i < sessions; ++i) {
        EXPECT_EQ(inserts.at(1 + i).session_id, "s" + std::to_string(i));
    }
    EXPECT_EQ(inserts.back().session_id, "again");
    EXPECT_EQ(inserts.back().file_size, 2u) << "the newer update is the one recorded";

    shutdown_.signal();
    // Both closing lines are in the log once the threads have been joined.
    db.join();
    frontend.join();
    EXPECT_EQ(sorted(events_log()), (std::vector<LogLine>{{"INFO", "Database handler gracefully shutting down"},
                                                          {"INFO", "Frontend handler gracefully shutting down"}}))
        << "neither consumer wrote a lag line";
}

// More events waiting than the consumer keeps: an update still gives way to a newer one of its
// session, the others past the limit are dropped (said once), and their provider is scanned
// again once what was kept is recorded.
TEST_F(ConsumersTest, EventsPastTheWaitingLimitAreDroppedAndTheirProviderScannedAgain) {
    auto actions = database_.actions();
    // Small enough to overflow with a few events: the one being recorded is not counted, so s0, s1
    // and s2 fill it.
    actions.waiting_limit = 3;
    actions.taken = [taken = taken_](const types::SessionEvent&) { ++*taken; };
    // Declared before the consumer, so these outlive the thread that calls rescan; the mutex is
    // needed because the test reads the list from its own thread.
    std::mutex mutex;
    std::vector<std::string> rescans;
    actions.rescan = [&](const std::string& provider) {
        std::lock_guard lock(mutex);
        rescans.push_back(provider);
    };
    const auto rescanned = [&] {
        std::lock_guard lock(mutex);
        return rescans;
    };
    database_.close_gate();
    auto db = DatabaseEventHandler::start(DatabaseEventHandler(*bus_, shutdown_, std::move(actions)));
    ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{"first", "p", "/c/f.jsonl", 1}).has_value());
    ASSERT_TRUE(eventually([&] { return database_.waiting_at_gate(); }));
    for (const char* id : {"s0", "s1", "s2", "s3", "s4"}) {
        ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{id, "p", "/c/s.jsonl", 1}).has_value());
    }
    // The limit is already reached, yet this is kept: it replaces the waiting s1 and takes no new
    // place.
    ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{"s1", "p", "/c/s.jsonl", 2}).has_value());
    // "first", s0 to s4 and the second s1 make 7. Dropped events count too, since taken is called
    // as they leave the bus.
    ASSERT_TRUE(eventually([&] { return taken_->load() == 7; }));
    EXPECT_TRUE(rescanned().empty()) << "nothing is scanned while events wait";
    database_.open_gate();

    ASSERT_TRUE(eventually([&] { return rescanned().size() == 1; }));
    EXPECT_EQ(rescanned(), std::vector<std::string>{"claude-code"});
    std::vector<std::string> recorded;
    for (const auto& call : database_.inserts()) {
        recorded.push_back(call.session_id + ":" + std::to_string(call.file_size));
    }
    // s1 keeps its place between s0 and s2 while carrying the newer size; s3 and s4 are missing
    // because they were dropped.
    EXPECT_EQ(recorded, (std::vector<std::string>{"first:1", "s0:1", "s1:2", "s2:1"}));
    shutdown_.signal();
    db.join();
    // The 3 counts the events kept waiting; 2 were dropped, with a single line for both.
    EXPECT_EQ(events_log(),
              (std::vector<LogLine>{{"ERROR", "Database handler dropped events: 3 are waiting to be recorded; their "
                                              "providers are scanned again once those are"},
                                    {"INFO", "Database handler gracefully shutting down"}}));
}

// The shutdown signal while another program keeps the lock ends the consumer after one more try,
// saying what it could not record, rather than holding the process up.
TEST_F(ConsumersTest, AShutdownWhileTheDatabaseStaysLockedEndsSayingWhatWasNotRecorded) {
    auto actions = database_.actions();
    // Fails without calling the record function it is given, so nothing reaches the fake's insert.
    actions.in_write_lock = [](std::chrono::milliseconds, const std::function<void()>&) -> Result<void> {
        return fail("database is locked");
    };
    auto db = DatabaseEventHandler::start(DatabaseEventHandler(*bus_, shutdown_, std::move(actions)));
    ASSERT_TRUE(bus_->publish("claude-code", SessionUpdated{"a", "p", "/c/a.jsonl", 1}).has_value());
    // The warning shows that the consumer has met the lock; a signal sent sooner could arrive
    // before the event was taken.
    ASSERT_TRUE(eventually([&] { return !events_log().empty(); }));
    shutdown_.signal();
    db.join();

    EXPECT_TRUE(database_.inserts().empty());
    EXPECT_EQ(sorted(events_log()),
              (std::vector<LogLine>{
                  {"INFO", "Database handler gracefully shutting down"},
                  {"ERROR", "Database handler stopped with 1 events unrecorded: The database is locked by another "
                            "program: database is locked"},
                  {"WARN", "The database is locked by another program: database is locked; 1 events wait until it "
                           "can be written"}}));
}

TEST_F(ConsumersTest, EachConsumerSaysOnceThatTheBusClosedAndEnds) {
    auto db = start_database_consumer();
    auto frontend = start_frontend_consumer();
    bus_.reset();  // the consumers keep receivers only, so this was the last sender
    // No shutdown is signalled here; the joins return because the closed bus alone ends both
    // consumers.
    db.join();
    frontend.join();
    EXPECT_EQ(sorted(events_log()), (std::vector<LogLine>{{"INFO", "Database handler stopped (event bus closed)"},
                                                          {"INFO", "Frontend handler stopped (event bus closed)"}}));
}

TEST_F(ConsumersTest, ShutdownSignalEndsBothWithTheirLines) {
    auto db = start_database_consumer();
    auto frontend = start_frontend_consumer();
    // The bus stays open, so it is the signal that ends the consumers, and their lines differ from
    // those for a closed bus.
    ASSERT_TRUE(shutdown_.signal().has_value());
    db.join();
    frontend.join();
    EXPECT_EQ(sorted(events_log()), (std::vector<LogLine>{{"INFO", "Database handler gracefully shutting down"},
                                           {"INFO", "Frontend handler gracefully shutting down"}}));
}

}  // namespace
}  // namespace tessaroke::events::handlers
