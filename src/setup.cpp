#include "setup.h"

#include <cstdio>

#include "logging/logging.h"

namespace tessaroke::main {
namespace {

// Each step reports its own failure and lets start-up go on, except the main-window step.
void logging_step() {
    if (auto started = logging::init_logging(); !started) {
        std::fprintf(stderr, "Failed to initialize logging: %s\n", started.error().c_str());
    }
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
    auto window = TRY(main_window_step(app));
    (void)window;
    return {};
}

}  // namespace tessaroke::main
