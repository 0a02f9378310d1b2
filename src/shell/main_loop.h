#pragma once
// Running GTK and GIO work on the main loop from a command's worker thread.

#include <functional>
#include <future>
#include <memory>

#include "shell/app.h"

namespace tessaroke::shell {

using Finish = std::function<void(InvokeResult)>;

// Posts `start` to the default main context and waits for the result it hands to its
// `finish` (at once or later, from a signal handler). When the calling thread can own the
// context (nobody runs a loop on it), `start` runs right here. A `finish` dropped uncalled
// answers an error instead of waiting for ever.
InvokeResult on_main_loop(std::function<void(Finish finish)> start);

}  // namespace tessaroke::shell
