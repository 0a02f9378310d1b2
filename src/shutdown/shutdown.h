#pragma once
// The process-wide shutdown signal the event consumers listen to.

#include "common/broadcast.h"
#include "result.h"

namespace tessaroke::shutdown {

// Copies share one broadcast channel of capacity 10. The channel stays open while any copy
// lives, so a consumer holding one is only ever ended by `signal`.
class ShutdownCoordinator {
public:
    ShutdownCoordinator();

    common::BroadcastReceiver<common::Unit> subscribe() const;
    // Fires the signal for every current subscriber; "channel closed" when there is none.
    Result<void> signal() const;

private:
    common::BroadcastSender<common::Unit> sender_;
};

}  // namespace tessaroke::shutdown
