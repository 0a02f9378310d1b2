#pragma once
// The events step of the set-up hook.

#include "events/bus.h"
#include "shell/app.h"

namespace tessaroke::events {

// Creates the shutdown signal and the session event bus (capacity 1000), then starts the
// database consumer and the front-end consumer, in that order. Both are subscribed before this
// returns, so no event published afterwards is missed; their threads run detached for the life
// of the process. The bus goes on to the application state. Cannot fail.
bus::EventBus start_event_services(const shell::AppHandle& app);

}  // namespace tessaroke::events
