#pragma once
// The set-up hook: brings up the back end's long-lived services, in order, on the main thread.

#include "result.h"
#include "shell/app.h"

namespace tessaroke::main {

Result<void> setup(const shell::AppHandle& app);

}  // namespace tessaroke::main
