#pragma once
// The session events a provider watcher publishes, as a test waits for them.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "events/bus.h"

namespace tessaroke::testing {

class SessionEvents {
public:
    SessionEvents(const events::bus::EventBus& bus, std::string provider)
        : receiver_(bus.subscribe()), provider_(std::move(provider)) {}

    // The next SessionUpdated, or a failure after a generous wait. A creation and the write
    // that follows it may be handled apart; the second event then repeats the first and is
    // passed over.
    events::types::SessionUpdated next() {
        for (;;) {
            auto received = receiver_.recv_for(std::chrono::seconds(20));
            auto* event = std::get_if<events::types::SessionEvent>(&received);
            if (event == nullptr) {
                ADD_FAILURE() << "no session event arrived";
                return {};
            }
            EXPECT_EQ(event->provider, provider_);
            auto updated = std::get<events::types::SessionUpdated>(event->payload);
            if (last_ && last_->session_id == updated.session_id && last_->file_size == updated.file_size) {
                continue;
            }
            last_ = updated;
            return updated;
        }
    }

private:
    events::bus::EventReceiver receiver_;
    std::string provider_;
    std::optional<events::types::SessionUpdated> last_;
};

}  // namespace tessaroke::testing
