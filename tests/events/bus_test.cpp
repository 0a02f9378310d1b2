/*
 * Tests the event bus on its own: numbering, capacity, concurrent publishing and closing.
 * Publishing through a bus or one of its copies draws the next number from a shared counter and
 * puts the event on a shared channel, which receivers read without blocking through try_recv. In
 * these tests a read yields an event, or Empty while a sender remains, or Closed once the last one
 * is gone.
 */
#include "events/bus.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace tessaroke::events::bus {
namespace {

using types::SessionEvent;
using types::SessionUpdated;

SessionUpdated updated(std::string id) { return SessionUpdated{std::move(id), "project", "/cache/s.jsonl", 42}; }

TEST(EventBus, NumbersEventsFromOneAndLeavesAGapForAnEventNobodyHeard) {
    auto bus = EventBus::create(8).value();
    // With no receiver the publish fails, yet number 1 is spent, so the first event heard below is
    // number 2.
    auto lost = bus.publish("claude-code", updated("s0"));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), "Failed to publish event: channel closed");

    auto receiver = bus.subscribe();
    EXPECT_EQ(bus.publish("claude-code", updated("s1")), 2u);
    EXPECT_EQ(bus.publish("codex", updated("s2")), 3u);

    const auto before = std::chrono::system_clock::now();
    auto clone = bus;  // clones draw from the same counter into the same channel
    EXPECT_EQ(clone.publish("cursor", updated("s3")), 4u);
    const auto after = std::chrono::system_clock::now();

    std::vector<std::uint64_t> numbers;
    SessionEvent last;
    for (int i = 0; i < 3; ++i) {
        auto got = receiver.try_recv();
        ASSERT_TRUE(std::holds_alternative<SessionEvent>(got));
        last = std::get<SessionEvent>(got);
        numbers.push_back(last.sequence);
    }
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(last.provider, "cursor");
    EXPECT_EQ(std::get<SessionUpdated>(last.payload).session_id, "s3");
    EXPECT_GE(last.timestamp, before);
    EXPECT_LE(last.timestamp, after);
}

TEST(EventBus, RefusesCapacityZero) {
    auto bus = EventBus::create(0);
    ASSERT_FALSE(bus.has_value());
    EXPECT_EQ(bus.error(), "Event bus capacity must be at least 1");
}

TEST(EventBus, ConcurrentPublishersGetDistinctNumbersAndEveryReceiverSeesOneOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    // Room for 4 * 250 = 1000 events, so neither receiver loses one though reading starts after
    // all are published.
    auto bus = EventBus::create(kThreads * kEach).value();
    auto first = bus.subscribe();
    auto second = bus.subscribe();
    {
        // Leaving this block joins the threads, so publishing is over before either receiver is
        // read.
        std::vector<std::jthread> publishers;
        for (int t = 0; t < kThreads; ++t) {
            publishers.emplace_back([bus] {
                for (int i = 0; i < kEach; ++i) {
                    ASSERT_TRUE(bus.publish("codex", updated("s")).has_value());
                }
            });
        }
    }
    const auto read_all = [](EventReceiver& receiver) {
        std::vector<std::uint64_t> numbers;
        for (auto got = receiver.try_recv(); std::holds_alternative<SessionEvent>(got); got = receiver.try_recv()) {
            numbers.push_back(std::get<SessionEvent>(got).sequence);
        }
        return numbers;
    };
    auto seen = read_all(first);
    // Compared before sorting, because the order of arrival is what both receivers must share.
    EXPECT_EQ(read_all(second), seen);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    // 1000 distinct numbers from 1 to 1000 leave no room for a gap.
    EXPECT_EQ(seen.front(), 1u);
    EXPECT_EQ(seen.back(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(EventBus, ClosesForItsReceiversWhenTheLastCloneIsGone) {
    // The optional lets the test destroy each sender at a chosen moment; the receiver does not
    // count as one.
    std::optional<EventBus> bus = EventBus::create(4).value();
    auto receiver = bus->subscribe();
    auto clone = std::make_optional(*bus);
    bus.reset();
    EXPECT_TRUE(std::holds_alternative<common::Empty>(receiver.try_recv()));
    clone.reset();
    EXPECT_TRUE(std::holds_alternative<common::Closed>(receiver.try_recv()));
}

}  // namespace
}  // namespace tessaroke::events::bus
