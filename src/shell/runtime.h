#pragma once
// The process-wide task runtime: command bodies and other short tasks run here, off the main thread.

#include <functional>

namespace tessaroke::shell {

// Runs `task` on a worker thread and returns at once. Workers are added while every
// existing one is busy, so a slow task never holds up the others.
void spawn(std::function<void()> task);

}  // namespace tessaroke::shell
