#include "main/setup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "auth_server/auth_server.h"
#include "commands/app_state.h"
#include "commands/watchers.h"
#include "file_watcher/config_watcher.h"
#include "database/connection.h"
#include "events/startup.h"
#include "logging/logging.h"
#include "shell/runtime.h"
#include "sqlite/sqlite.h"
#include "upload_queue/processor.h"

namespace tessaroke::main {
namespace {

// How long the stop waits for the work in flight before it leaves without tearing anything down.
constexpr auto kStopLimit = std::chrono::seconds(10);

// Each step reports its own failure and lets start-up go on, except the main-window step.
void logging_step() {
    if (auto started = logging::init_logging(); !started) {
        std::fprintf(stderr, "Failed to initialize logging: %s\n", started.error().c_str());
    }
}

void database_step(const shell::AppHandle& app) {
    if (auto opened = database::init_database(); !opened) {
        logging::app_error("tessaroke::setup", fmt::format("Failed to initialize database: {}", opened.error()));
    }
    database::set_app_handle(app);
}

Result<std::shared_ptr<shell::Window>> main_window_step(const shell::AppHandle& app) {
    auto window = app.get_webview_window("main");
    if (!window) {
        return fail("Main window not found");
    }
    return window;
}

}  // namespace

Result<void> setup(const shell::AppHandle& app) {
    logging_step();
    database_step(app);
    events::bus::EventBus event_bus = events::start_event_services(app);
    auto upload_queue = upload_queue::start_upload_queue(app);
    commands::register_app_state(app, std::move(upload_queue), std::move(event_bus), commands::start_enabled_watchers);
    auto window = TRY(main_window_step(app));
    file_watcher::start_config_watcher_step(app, std::move(window));
    return {};
}

void teardown(const shell::AppHandle& app) {
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    // A sign-in waiting for the browser would hold its command, and so the stop, for minutes.
    auth_server::AuthServer::stop_waiting_attempts();
    // A front-end statement still running would hold up the rest.
    sqlite::interrupt_all();
    if (auto watcher = app.try_state<file_watcher::ConfigFileWatcher>()) {
        watcher->stop();
    }
    if (auto state = app.try_state<commands::AppState>()) {
        // Each provider watcher is stopped and joined as its entry is released; they are taken
        // out under the lock and released after it, as a command replacing one does.
        commands::WatcherRegistry::Map stopped;
        state->watchers->with_lock([&](commands::WatcherRegistry::Map& map) { stopped.swap(map); });
        stopped.clear();
        if (state->upload_queue) {
            std::jthread processor = state->upload_queue->processor_thread()->with_lock(
                [](std::jthread& thread) { return std::move(thread); });
            processor.request_stop();
            if (processor.joinable()) {
                processor.join();
            }
        }
    }
    // Commands still answering, uploads and the watchers' own threads end before the event
    // consumers (which record what they publish) and everything process-wide that they use.
    if (!shell::wait_until_idle(deadline)) {
        // Tearing down now would pull the state from under them: leave as it is.
        logging::app_warn("tessaroke::setup", "Work still running 10 s after the stop; leaving without cleanup");
        logging::flush_app_log();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    events::stop_event_services(app);
    logging::flush_app_log();
}

}  // namespace tessaroke::main
