#pragma once
// The native window: GTK 3 with a WebKitGTK web view showing the application's own scheme.

#include <memory>

#include "result.h"
#include "shell/app.h"

namespace tessaroke::shell::native {

inline constexpr const char* kScheme = "tessaroke";
inline constexpr const char* kOrigin = "tessaroke://localhost/";

Result<void> init();  // fails when no display can be opened
Result<std::shared_ptr<Window>> open_window(const AppHandle& app, const WindowConfig& config);
void run_loop();      // until the last window closes

}  // namespace tessaroke::shell::native
