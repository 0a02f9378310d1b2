/*
 * Wraps a single broadcast channel: subscribers take receivers from it, one call fires the signal,
 * and a failed send returns as the caller's error.
 */
#include "shutdown/shutdown.h"

namespace tessaroke::shutdown {

namespace {
constexpr std::size_t kCapacity = 10;
}

ShutdownCoordinator::ShutdownCoordinator() : sender_(kCapacity) {}

common::BroadcastReceiver<common::Unit> ShutdownCoordinator::subscribe() const { return sender_.subscribe(); }

Result<void> ShutdownCoordinator::signal() const {
    auto sent = sender_.send(common::Unit{});
    if (!sent) {
        return fail(sent.error());
    }
    return {};
}

}  // namespace tessaroke::shutdown
