#include "events/startup.h"

#include <mutex>
#include <thread>

#include "events/handlers.h"
#include "shutdown/shutdown.h"

namespace tessaroke::events {
namespace {

constexpr std::size_t kBusCapacity = 1000;

// The running consumers and the signal that ends them.
struct EventConsumers {
    shutdown::ShutdownCoordinator shutdown;
    std::mutex mutex;
    std::jthread database;
    std::jthread frontend;

    // The front-end consumer holds the application, so when everything else has let go it is
    // the consumer's own thread that frees these; a thread cannot wait for itself.
    ~EventConsumers() {
        for (std::jthread* thread : {&database, &frontend}) {
            if (thread->joinable() && thread->get_id() == std::this_thread::get_id()) {
                thread->detach();
            }
        }
    }
};

}  // namespace

bus::EventBus start_event_services(const shell::AppHandle& app) {
    auto consumers = std::make_shared<EventConsumers>();
    // A constant capacity above zero: creating the bus cannot fail.
    auto event_bus = *bus::EventBus::create(kBusCapacity);
    consumers->database = handlers::DatabaseEventHandler::start(handlers::DatabaseEventHandler(event_bus, consumers->shutdown));
    consumers->frontend =
        handlers::FrontendEventHandler::start(handlers::FrontendEventHandler(app, event_bus, consumers->shutdown));
    if (!app.manage(consumers)) {
        // Only an application's first consumers are kept for the exit; later ones run on.
        consumers->database.detach();
        consumers->frontend.detach();
    }
    return event_bus;
}

void stop_event_services(const shell::AppHandle& app) {
    auto consumers = app.try_state<EventConsumers>();
    if (!consumers) {
        return;
    }
    std::lock_guard lock(consumers->mutex);
    static_cast<void>(consumers->shutdown.signal());  // "channel closed" once both have ended
    for (std::jthread* thread : {&consumers->database, &consumers->frontend}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
}

}  // namespace tessaroke::events
