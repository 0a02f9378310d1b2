#pragma once
// Driving the GTK main loop from a test while a command waits for it on another thread.

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtk/gtk.h>

#include "support/test_app.h"

namespace tessaroke::testing {

// Turns the loop until `done` holds, for at most `limit` (a bound on a hang, not a measure).
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

// Starts the command on a worker; the caller keeps the main loop turning.
inline std::future<shell::InvokeResult> invoke_async(const shell::AppHandle& app, std::string command,
                                                     shell::Json args) {
    return std::async(std::launch::async, [app, command = std::move(command), args = std::move(args)] {
        return invoke_and_wait(app, command, args);
    });
}

inline bool ready(const std::future<shell::InvokeResult>& reply) {
    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The first shown toplevel of `type`, or null.
inline GtkWindow* shown_toplevel(GType type) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item != nullptr; item = item->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            found = GTK_WINDOW(item->data);
            break;
        }
    }
    g_list_free(all);
    return found;
}

}  // namespace tessaroke::testing
