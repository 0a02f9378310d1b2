#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace tessaroke {
namespace {

using Clock = std::chrono::steady_clock;

// What the stop waits for: until the work lets go, the process is not idle.
TEST(Runtime, TheStopWaitsForEveryPieceOfWorkInFlight) {
    struct Holds {
        const char* name;
        // Starts work that lasts until `release` is ready.
        std::function<void(std::shared_future<void> release)> start;
    };
    const Holds cases[] = {
        {"a task on the runtime", [](std::shared_future<void> release) { shell::spawn([release] { release.wait(); }); }},
        {"what a task captured, released after it ran",
         [](std::shared_future<void> release) {
             // Releasing it waits, as a task's captured state may have work of its own to end.
             std::shared_ptr<void> held(nullptr, [release](void*) { release.wait(); });
             shell::spawn([held = std::move(held)] {});
         }},
        {"a thread of its own",
         [](std::shared_future<void> release) {
             std::thread([busy = shell::Busy(), release] { release.wait(); }).detach();
         }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(shell::wait_until_idle(Clock::now() + std::chrono::seconds(60))) << c.name;
        std::promise<void> release;
        c.start(release.get_future().share());
        EXPECT_FALSE(shell::wait_until_idle(Clock::now() + std::chrono::milliseconds(50))) << c.name;
        release.set_value();
        EXPECT_TRUE(shell::wait_until_idle(Clock::now() + std::chrono::seconds(60))) << c.name;
    }
}

}  // namespace
}  // namespace tessaroke
