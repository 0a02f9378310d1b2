#include "shell/main_loop.h"

#include <glib.h>

namespace tessaroke::shell {
namespace {

struct Pending {
    std::promise<InvokeResult> promise;
    std::function<void(Finish)> start;
};

Finish finisher(const std::shared_ptr<Pending>& pending) {
    // The promise lives as long as any copy of the finisher: dropping the last copy uncalled
    // breaks it, which the waiting side turns into an error.
    auto once = std::make_shared<std::once_flag>();
    return [pending, once](InvokeResult result) {
        std::call_once(*once, [&] { pending->promise.set_value(std::move(result)); });
    };
}

gboolean run_start(gpointer data) {
    auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
    auto pending = *holder;
    auto start = std::move(pending->start);
    start(finisher(pending));
    return G_SOURCE_REMOVE;
}

}  // namespace

InvokeResult on_main_loop(std::function<void(Finish finish)> start) {
    auto pending = std::make_shared<Pending>();
    pending->start = std::move(start);
    auto future = pending->promise.get_future();
    GMainContext* context = g_main_context_default();
    if (g_main_context_acquire(context)) {
        auto begin = std::move(pending->start);
        begin(finisher(pending));
        pending.reset();
        // The result may come from a later signal: turn the loop here until it does.
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            g_main_context_iteration(context, TRUE);
        }
        g_main_context_release(context);
    } else {
        g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_start, new std::shared_ptr<Pending>(std::move(pending)),
                                   [](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected(Json("the operation ended without a result"));
    }
}

}  // namespace tessaroke::shell
