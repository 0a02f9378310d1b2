/*
 * Numbers and timestamps session events and passes them to a broadcast channel, which hands out
 * the receivers.
 */
#include "events/bus.h"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tessaroke::events::bus {

Result<EventBus> EventBus::create(std::size_t capacity) {
    if (capacity == 0) {
        return fail("Event bus capacity must be at least 1");
    }
    return EventBus(capacity);
}

// The counter sits behind a shared_ptr so that copies of the bus draw from it together.
EventBus::EventBus(std::size_t capacity)
    : sender_(capacity), sequence_(std::make_shared<std::atomic<std::uint64_t>>(1)) {}

Result<std::uint64_t> EventBus::publish(std::string_view provider, types::SessionEventPayload payload) const {
    // The number is taken before sending, so a failed publish leaves a gap in the numbers.
    const std::uint64_t sequence = sequence_->fetch_add(1, std::memory_order_seq_cst);
    // Numbering and sending are separate steps: with two publishing threads, number 6 can reach
    // the channel before number 5.
    types::SessionEvent event{std::string(provider), std::move(payload), sequence, std::chrono::system_clock::now()};
    auto sent = sender_.send(std::move(event));
    if (!sent) {
        return fail(fmt::format("Failed to publish event: {}", sent.error()));
    }
    return sequence;
}

EventReceiver EventBus::subscribe() const { return sender_.subscribe(); }

std::size_t EventBus::capacity() const { return sender_.capacity(); }

}  // namespace tessaroke::events::bus
