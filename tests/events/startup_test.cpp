#include "events/startup.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_home.h"
#include "database/connection.h"
#include "support/test_app.h"

namespace tessaroke::events {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(window->events(), (std::vector<std::pair<std::string, std::string>>{{"session-updated", "\"s1\""}}));
    EXPECT_TRUE(file_contains(home.logs() / "claude-code.log", "Database handler error: Query is not read-only"));

    bus.reset();  // the application state's copy going away is what closes the bus
    EXPECT_TRUE(file_contains(home.logs() / "events.log", "Database handler stopped (event bus closed)"));
    EXPECT_TRUE(file_contains(home.logs() / "events.log", "Frontend handler stopped (event bus closed)"));
}

TEST(EventsStep, StoppingAtExitEndsBothConsumersWhileTheBusIsStillOpen) {
    testing::TempHome home;
    database::reset_for_tests();
    auto app = shell::Builder().build(testing::test_context());
    const bus::EventBus bus = start_event_services(app.handle());
    stop_event_services(app.handle());  // returns once both threads have ended
    const std::string lines = testing::read_file(home.logs() / "events.log");
    EXPECT_NE(lines.find("Database handler gracefully shutting down"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Frontend handler gracefully shutting down"), std::string::npos) << lines;
    stop_event_services(app.handle());
    EXPECT_EQ(testing::read_file(home.logs() / "events.log"), lines);
}

}  // namespace
}  // namespace tessaroke::events
