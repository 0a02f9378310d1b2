#pragma once
// The process-wide task runtime: command bodies and other short tasks run here, off the main thread.

#include <chrono>
#include <functional>

namespace tessaroke::shell {

// Runs `task` on a worker thread and returns at once. Workers are added while every
// existing one is busy, so a slow task never holds up the others.
void spawn(std::function<void()> task);

// Work in flight that the process waits for before its shared state goes. Every task on the
// runtime holds one until it and what it captured are gone; a thread of its own takes one from
// its creator (so it counts from before it starts) and lets it go as its last act.
class Busy {
public:
    Busy();
    ~Busy();
    Busy(Busy&& other) noexcept;
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    Busy& operator=(Busy&&) = delete;

private:
    bool held_ = true;
};

// Waits until no work is in flight, or until `deadline`; false when time ran out first.
bool wait_until_idle(std::chrono::steady_clock::time_point deadline);

}  // namespace tessaroke::shell
