#pragma once
// Waiting for what another thread does. The limit is generous and only ends a test that would
// otherwise hang; nothing here measures speed.

#include <chrono>
#include <thread>

namespace tessaroke::testing {

// Polls `ready` until it holds or `limit` passes; true when it held.
template <typename F>
bool eventually(F&& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tessaroke::testing
