#pragma once
// The in-process session event bus: watchers publish, each consumer reads its own copy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/broadcast.h"
#include "events/types.h"
#include "result.h"

namespace tessaroke::events::bus {

using EventReceiver = common::BroadcastReceiver<types::SessionEvent>;

// Copies share the channel and the sequence counter: every copy publishes into the same
// channel and draws from the same numbers. The channel closes when the last copy is gone.
class EventBus {
public:
    // A bus holding up to `capacity` unread events per receiver; a capacity of 0 is refused.
    static Result<EventBus> create(std::size_t capacity);

    // Stamps the event with the next sequence number (the first is 1) and the current time and
    // stores it for every receiver. With no receiver the event is dropped, its number is used
    // up all the same, and the error is "Failed to publish event: channel closed".
    Result<std::uint64_t> publish(std::string_view provider, types::SessionEventPayload payload) const;

    // A receiver of the events published after this call, in publication order.
    EventReceiver subscribe() const;

    std::size_t capacity() const;

private:
    explicit EventBus(std::size_t capacity);

    common::BroadcastSender<types::SessionEvent> sender_;
    std::shared_ptr<std::atomic<std::uint64_t>> sequence_;
};

}  // namespace tessaroke::events::bus
