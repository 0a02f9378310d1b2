#include "events/startup.h"

#include "events/handlers.h"
#include "shutdown/shutdown.h"

namespace tessaroke::events {
namespace {
constexpr std::size_t kBusCapacity = 1000;
}

bus::EventBus start_event_services(const shell::AppHandle& app) {
    shutdown::ShutdownCoordinator shutdown;
    // A constant capacity above zero: creating the bus cannot fail.
    auto event_bus = *bus::EventBus::create(kBusCapacity);
    // Both consumers live as long as the process; nothing joins them.
    handlers::DatabaseEventHandler::start(handlers::DatabaseEventHandler(event_bus, shutdown)).detach();
    handlers::FrontendEventHandler::start(handlers::FrontendEventHandler(app, event_bus, shutdown)).detach();
    return event_bus;
}

}  // namespace tessaroke::events
