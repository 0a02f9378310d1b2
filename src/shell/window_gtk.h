#pragma once
// The native window: GTK 3 with a WebKitGTK web view showing the application's own scheme.

#include <memory>

#include "result.h"
#include "shell/app.h"

struct _GtkWindow;

namespace tessaroke::shell::native {

inline constexpr const char* kScheme = "tessaroke";
inline constexpr const char* kOrigin = "tessaroke://localhost/";

Result<void> init();  // fails when no display can be opened
Result<std::shared_ptr<Window>> open_window(const AppHandle& app, const WindowConfig& config);
void run_loop();      // until the last window closes

// The GTK window behind a native window, for dialogs to sit on; null for any other kind of
// window (browser mode, tests). Main loop only.
_GtkWindow* gtk_window_of(const Window& window);

}  // namespace tessaroke::shell::native
