/*
 * Starts the event services of a built application and checks that a published event reaches two
 * consumers, one for the database and one for the window, and that both end properly. The
 * consumers run on their own threads, so the tests watch their effects from outside: events
 * recorded by a window, lines in log files, an object freed with the application. They are ended
 * either by closing the bus or by an explicit stop while it is open.
 */
#include "events/startup.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_home.h"
#include "database/connection.h"
#include "support/test_app.h"

namespace tessaroke::events {
namespace {

using namespace std::chrono_literals;

// Waits up to 20 seconds for the text, reading the file afresh each time, because the lines come
// from consumer threads. False therefore means that the time ran out.
bool file_contains(const std::filesystem::path& file, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (testing::read_file(file).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(EventsStep, ConsumersAreListeningWhenItReturnsAndEndWithTheBus) {
    testing::TempHome home;
    database::reset_for_tests();  // no database: the database consumer's insert fails visibly
    auto app = shell::Builder().build(testing::test_context());
    auto window = std::make_shared<testing::RecordingWindow>("main");
    app.add_window(window);

    std::optional<bus::EventBus> bus = start_event_services(app.handle());
    EXPECT_EQ(bus->capacity(), 1000u);
    // Published at once: nothing may be lost to a consumer that has not subscribed yet.
    ASSERT_TRUE(bus->publish("claude-code", types::SessionUpdated{"s1", "p", "/nowhere/s1.jsonl", 5}).has_value());

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (window->events().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Of the published fields the window gets just the session id, as a JSON string, hence the
    // escaped quotes. Comparing the whole list also rules out a second delivery up to this point.
    EXPECT_EQ(window->events(), (std::vector<std::pair<std::string, std::string>>{{"session-updated", "\"s1\""}}));
    EXPECT_TRUE(file_contains(home.logs() / "claude-code.log", "Database handler error: Query is not read-only"));

    bus.reset();  // the application state's copy going away is what closes the bus
    EXPECT_TRUE(file_contains(home.logs() / "events.log", "Database handler stopped (event bus closed)"));
    EXPECT_TRUE(file_contains(home.logs() / "events.log", "Frontend handler stopped (event bus closed)"));
}

// Freed on a consumer's thread, the consumers must not wait for that thread itself.
TEST(EventsStep, AnApplicationLastHeldByItsFrontEndConsumerEndsCleanly) {
    testing::TempHome home;
    database::reset_for_tests();
    // Managed by the application, it shows when the application's state is destroyed. The flag is
    // shared with the test, so it can still be read after the marker is gone.
    struct Marker {
        explicit Marker(std::shared_ptr<std::atomic<bool>> flag) : freed(std::move(flag)) {}
        Marker(const Marker&) = delete;
        Marker& operator=(const Marker&) = delete;
        ~Marker() { *freed = true; }
        std::shared_ptr<std::atomic<bool>> freed;
    };
    auto freed = std::make_shared<std::atomic<bool>>(false);
    std::optional<bus::EventBus> bus;
    {
        auto app = shell::Builder().build(testing::test_context());
        ASSERT_TRUE(app.handle().manage(std::make_shared<Marker>(freed)));
        bus = start_event_services(app.handle());
    }
    EXPECT_FALSE(*freed);  // the front-end consumer still holds it
    // Closing the bus ends the consumers. The last one to let go of the application destroys it on
    // its own thread, where waiting for that same thread would hang.
    bus.reset();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!*freed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(*freed);
}

// The local bus lives to the end of the test, so a closed bus cannot be what ends the consumers
// here.
TEST(EventsStep, StoppingAtExitEndsBothConsumersWhileTheBusIsStillOpen) {
    testing::TempHome home;
    database::reset_for_tests();
    auto app = shell::Builder().build(testing::test_context());
    const bus::EventBus bus = start_event_services(app.handle());
    stop_event_services(app.handle());  // returns once both threads have ended
    const std::string lines = testing::read_file(home.logs() / "events.log");
    EXPECT_NE(lines.find("Database handler gracefully shutting down"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Frontend handler gracefully shutting down"), std::string::npos) << lines;
    // A second stop must find nothing left to do: one more line from either consumer would make
    // the log differ from the first reading.
    stop_event_services(app.handle());
    EXPECT_EQ(testing::read_file(home.logs() / "events.log"), lines);
}

}  // namespace
}  // namespace tessaroke::events
