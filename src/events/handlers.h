#pragma once
// The two consumers of the session event bus: one records sessions in the database, the other
// tells the window. Each has its own subscription and its own worker thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "events/bus.h"
#include "events/types.h"
#include "providers/common/db_helpers.h"
#include "result.h"
#include "shell/app.h"
#include "shutdown/shutdown.h"

namespace tessaroke::events::handlers {

// What the database consumer does and how much it keeps. The production set calls the database layer;
// tests put fakes in their place.
struct DatabaseActions {
    std::function<Result<void>(const providers::common::db_helpers::DetectedSession& session)>
        insert_session_immediately;
    // Sets a session's start and end time, keeping its stored file facts.
    std::function<Result<void>(const types::SessionCompleted& completed)> complete_session;
    std::function<Result<void>(const std::string& session_id, const std::string& reason)> mark_session_sync_failed;
    // When set, told of each event as it is taken off the bus, before it waits to be recorded.
    std::function<void(const types::SessionEvent& event)> taken = {};
    // Runs `record` (the recording of a run of events) holding the database's write lock, waiting
    // up to `lock_wait` for another program that holds it; what `record` did is kept only when
    // this succeeds. Unset: `record` runs as it is.
    std::function<Result<void>(std::chrono::milliseconds lock_wait, const std::function<void()>& record)>
        in_write_lock = {};
    // Looks at the provider's sessions again, recording those new or changed since their rows:
    // what the consumer had no room to keep is found that way.
    std::function<void(const std::string& provider)> rescan = {};
    // How many events may wait to be recorded; beyond it an event that gives way to none waiting
    // is dropped and its provider scanned again once the queue has drained.
    std::size_t waiting_limit = 10'000;
};

DatabaseActions production_database_actions();

class DatabaseEventHandler {
public:
    DatabaseEventHandler(bus::EventBus event_bus, shutdown::ShutdownCoordinator shutdown,
                         DatabaseActions actions = production_database_actions());

    Result<void> handle_event(const types::SessionEvent& event) const;

    // Subscribes to the bus and to the shutdown signal on the calling thread, so every event
    // published after this call is seen, then runs the loop on the returned thread until the
    // bus closes, the shutdown signal fires or the thread is asked to stop. Events are taken
    // off the bus by a second thread as they come and recorded in order from a queue; what was
    // taken is still recorded after a close or the shutdown signal, not after a stop request.
    // Events are recorded in runs, each holding the write lock once: while another program
    // holds it they wait (said once), and are recorded once it is released.
    static std::jthread start(DatabaseEventHandler handler);

private:
    bus::EventBus event_bus_;
    shutdown::ShutdownCoordinator shutdown_;
    DatabaseActions actions_;
};

class FrontendEventHandler {
public:
    FrontendEventHandler(shell::AppHandle app_handle, bus::EventBus event_bus, shutdown::ShutdownCoordinator shutdown);

    // As DatabaseEventHandler::start.
    static std::jthread start(FrontendEventHandler handler);

private:
    shell::AppHandle app_handle_;
    bus::EventBus event_bus_;
    shutdown::ShutdownCoordinator shutdown_;
};

}  // namespace tessaroke::events::handlers
