#pragma once
// The events step of the set-up hook.

#include "events/bus.h"
#include "shell/app.h"

namespace tessaroke::events {

// Creates the shutdown signal and the session event bus (capacity 1000), then starts the
// database consumer and the front-end consumer, in that order. Both are subscribed before this
// returns, so no event published afterwards is missed. Their threads are kept as managed state
// for `stop_event_services`. The bus goes on to the application state. Cannot fail.
bus::EventBus start_event_services(const shell::AppHandle& app);

// At exit: fires the shutdown signal and waits for both consumers to end, so neither is still
// recording or logging while the process is torn down. Later calls do nothing.
void stop_event_services(const shell::AppHandle& app);

}  // namespace tessaroke::events
