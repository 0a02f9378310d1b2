#include "setup.h"

namespace tessaroke::main {
namespace {

// Only a missing main window stops start-up; the window goes on to the configuration-file watcher.
Result<std::shared_ptr<shell::Window>> main_window_step(const shell::AppHandle& app) {
    auto window = app.get_webview_window("main");
    if (!window) {
        return fail("Main window not found");
    }
    return window;
}

}  // namespace

Result<void> setup(const shell::AppHandle& app) {
    auto window = TRY(main_window_step(app));
    (void)window;
    return {};
}

}  // namespace tessaroke::main
