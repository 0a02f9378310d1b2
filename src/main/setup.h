#pragma once
// The set-up hook: brings up the back end's long-lived services, in order, on the main thread.

#include "result.h"
#include "shell/app.h"

namespace tessaroke::main {

Result<void> setup(const shell::AppHandle& app);

// The exit hook: stops the services in the reverse of their start-up order and waits for each
// thread, so that none of them is still working when static destruction begins.
void teardown(const shell::AppHandle& app);

}  // namespace tessaroke::main
