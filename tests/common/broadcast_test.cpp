/*
 * Checks two in-process channels: a bounded broadcast channel, whose receivers each read at their
 * own pace, and a plain channel with one receiver and copyable senders. Receive calls return a
 * variant holding a value or one of the markers for lag, emptiness and closing, so most checks ask
 * which alternative came back. The broadcast tests flatten that variant into strings through a
 * shared helper and compare whole sequences. Tests that must wake a blocked receiver start a
 * short-lived thread that sends or requests a stop after a pause.
 */
#include "common/broadcast.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace tessaroke::common {
namespace {

using namespace std::chrono_literals;

// Everything a receiver can read right now, lag notices written as "lag N" and the end as "closed".
std::vector<std::string> drain(BroadcastReceiver<int>& receiver) {
    std::vector<std::string> seen;
    for (;;) {
        // A lag notice takes the place of no message: it is returned on its own, and the next call
        // gives the oldest message still kept. That is why the loop goes on after it.
        auto got = receiver.try_recv();
        if (auto* value = std::get_if<int>(&got)) {
            seen.push_back(std::to_string(*value));
        } else if (auto* lagged = std::get_if<Lagged>(&got)) {
            seen.push_back("lag " + std::to_string(lagged->count));
        } else if (std::holds_alternative<Closed>(got)) {
            seen.emplace_back("closed");
            return seen;
        } else {
            // Only the empty marker is left here. It adds nothing to the list, so a test can tell
            // "nothing right now" from "closed" by the last entry.
            return seen;
        }
    }
}

TEST(Broadcast, ReceiverThatFallsBehindIsToldHowManyItLostAndGoesOnWithTheOldestKept) {
    const struct {
        const char* name;
        // With capacity 3 and 8 sends the values are 0 to 7. The buffer keeps 5, 6 and 7, so the
        // receiver first learns that 5 were lost and then reads those three.
        std::size_t capacity;
        int sent;
        std::vector<std::string> expected;
    } cases[] = {
        {"exactly full: nothing lost", 3, 3, {"0", "1", "2"}},
        {"one over: the oldest is lost", 3, 4, {"lag 1", "1", "2", "3"}},
        {"far over", 3, 8, {"lag 5", "5", "6", "7"}},
        {"capacity one", 1, 2, {"lag 1", "1"}},
        {"capacity zero behaves as one", 0, 1, {"0"}},
    };
    for (const auto& c : cases) {
        BroadcastSender<int> sender(c.capacity);
        // Subscribing has to come before the sends, both because a send without a receiver fails
        // and because a receiver sees only what is sent after it joined.
        auto receiver = sender.subscribe();
        for (int i = 0; i < c.sent; ++i) {
            ASSERT_TRUE(sender.send(i).has_value()) << c.name;
        }
        // The sender is still alive at this point, so no expected list ends in "closed".
        EXPECT_EQ(drain(receiver), c.expected) << c.name;
    }
}

TEST(Broadcast, EachReceiverKeepsItsOwnCursor) {
    BroadcastSender<int> sender(2);
    auto early = sender.subscribe();
    ASSERT_TRUE(sender.send(1).has_value());
    auto late = sender.subscribe();  // does not see 1
    auto sent = sender.send(2);
    ASSERT_TRUE(sent.has_value());
    // A successful send returns how many receivers the message went to, here both.
    EXPECT_EQ(*sent, 2u);
    ASSERT_TRUE(sender.send(3).has_value());

    // The buffer holds two messages, so sending 3 pushes out 1. That costs the early receiver one
    // message, while the late one started after 1 and has lost nothing.
    EXPECT_EQ(drain(early), (std::vector<std::string>{"lag 1", "2", "3"}));
    EXPECT_EQ(drain(late), (std::vector<std::string>{"2", "3"}));
}

TEST(Broadcast, ClosedOnlyAfterEverySenderIsGoneAndTheRestIsRead) {
    // Optionals let the test destroy each sender at a chosen point instead of at the end of the
    // scope.
    std::optional<BroadcastSender<int>> sender(std::in_place, 4);
    auto copy = std::make_optional(*sender);
    auto receiver = sender->subscribe();
    ASSERT_TRUE(sender->send(7).has_value());
    sender.reset();
    EXPECT_EQ(drain(receiver), (std::vector<std::string>{"7"})) << "a copy still sends";
    ASSERT_TRUE(copy->send(8).has_value());
    copy.reset();
    // The message sent before the last sender went away is still delivered, and the closed marker
    // follows it.
    EXPECT_EQ(drain(receiver), (std::vector<std::string>{"8", "closed"}));
    // Closing is a lasting state: it was already reported once by the drain above, and a later
    // receive reports it again.
    EXPECT_TRUE(std::holds_alternative<Closed>(receiver.recv())) << "a blocking receive ends too";
}

TEST(Broadcast, SendingWithoutReceiverFailsAndDropsTheMessage) {
    BroadcastSender<int> sender(4);
    auto none = sender.send(1);
    ASSERT_FALSE(none.has_value());
    // The failure arrives as an error value with this exact text, which the plain channel below
    // shares.
    EXPECT_EQ(none.error(), "channel closed");
    {
        auto receiver = sender.subscribe();
        EXPECT_TRUE(sender.send(2).has_value());
    }
    EXPECT_FALSE(sender.send(3).has_value()) << "the last receiver is gone again";
    // A new receiver starts empty: it sees neither the sends that failed nor the 2 that went to
    // the receiver now gone.
    auto fresh = sender.subscribe();
    EXPECT_TRUE(drain(fresh).empty());
}

TEST(Broadcast, BlockingReceiveWakesForASendFromAnotherThreadAndEndsOnTimeoutOrStop) {
    BroadcastSender<int> sender(4);
    auto receiver = sender.subscribe();

    // The sender is alive, so running out of time gives the empty marker, not the closed one.
    EXPECT_TRUE(std::holds_alternative<Empty>(receiver.recv_for(20ms)));

    // The thread uses the sender by reference. It is declared after the sender, so even if an
    // assertion returns early, the jthread joins before the sender is destroyed.
    std::jthread later([&] {
        std::this_thread::sleep_for(50ms);
        static_cast<void>(sender.send(5));
    });
    auto got = receiver.recv();
    ASSERT_TRUE(std::holds_alternative<int>(got));
    EXPECT_EQ(std::get<int>(got), 5);
    later.join();

    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    // A requested stop also ends the wait with the empty marker, so a caller that must tell a stop
    // from a timeout has to look at its token.
    EXPECT_TRUE(std::holds_alternative<Empty>(receiver.recv(stop.get_token())));
}

TEST(Broadcast, SelectTakesWhicheverReceiverHasSomething) {
    BroadcastSender<int> numbers(4);
    BroadcastSender<Unit> signal(2);
    auto first = numbers.subscribe();
    auto second = signal.subscribe();
    Select select(first, second);

    // The empty braces give a token that can never be stopped, so only the timeout can end this
    // call.
    auto nothing = select.next({}, 20ms);
    EXPECT_FALSE(nothing.first.has_value());
    EXPECT_FALSE(nothing.second.has_value());

    std::jthread later([&] {
        std::this_thread::sleep_for(50ms);
        static_cast<void>(signal.send(Unit{}));
    });
    // Without a timeout this returns only because the second channel gets a message. The receiver
    // that had nothing leaves its half of the result unset.
    auto woken = select.next();
    EXPECT_FALSE(woken.first.has_value());
    ASSERT_TRUE(woken.second.has_value());
    EXPECT_TRUE(std::holds_alternative<Unit>(*woken.second));
    later.join();

    ASSERT_TRUE(numbers.send(9).has_value());
    auto number = select.next();
    ASSERT_TRUE(number.first.has_value());
    EXPECT_EQ(std::get<int>(*number.first), 9);

    std::stop_source stop;
    // The stop is requested before the call and both channels are empty, so the wait must notice a
    // token that is already stopped.
    stop.request_stop();
    auto stopped = select.next(stop.get_token());
    EXPECT_FALSE(stopped.first.has_value() || stopped.second.has_value());
}

TEST(Channel, DeliversInOrderAndClosesWhenEverySenderIsGone) {
    auto [sender, receiver] = channel<std::string>();
    std::optional<ChannelSender<std::string>> other(sender);
    ASSERT_TRUE(sender.send("a").has_value());
    ASSERT_TRUE(other->send("b").has_value());
    { auto gone = std::move(sender); }
    // The block above moved the first sender into a local that died with it, so dropping this copy
    // leaves no sender at all.
    other.reset();

    std::vector<std::string> seen;
    for (;;) {
        // The wait is bounded so that a channel that fails to close gives a failed expectation
        // below, not a test that hangs.
        auto got = receiver.recv_for(1s);
        if (auto* text = std::get_if<std::string>(&got)) {
            seen.push_back(*text);
            continue;
        }
        EXPECT_TRUE(std::holds_alternative<Closed>(got));
        break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, SendingAfterTheReceiverIsGoneFails) {
    auto [sender, receiver] = channel<int>();
    { auto gone = std::move(receiver); }
    // The receiver was moved into a block that has ended, so nobody can read this message and the
    // send must fail instead of queueing it.
    auto sent = sender.send(1);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "channel closed");
}

}  // namespace
}  // namespace tessaroke::common
