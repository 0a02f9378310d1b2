/*
 * Lets a test call shell commands as plain blocking functions. One context is built on first use
 * and shared by the whole process; a failed build throws, and the next call tries again.
 */
#include "support/test_app.h"

#include <future>

#include "main/app_context.h"

namespace tessaroke::testing {

shell::ContextPtr test_context() {
    // The real context, assets included: tests see what the application runs with.
    static const shell::ContextPtr context = [] {
        auto built = main::build_application_context();
        if (!built) {
            throw std::runtime_error(built.error());
        }
        return *built;
    }();
    return context;
}

shell::InvokeResult invoke_and_wait(const shell::AppHandle& app, std::string command, shell::Json args,
                                    std::string window, bool local) {
    shell::Invocation call;
    call.command = std::move(command);
    call.args = std::move(args);
    call.window_label = window;
    call.webview_label = window;
    call.local_origin = local;
    // The callback holds its own share of the promise, so the reply may come from another thread.
    // The wait below has no time limit: a command that keeps its responder but does not answer
    // hangs the test.
    auto promise = std::make_shared<std::promise<shell::InvokeResult>>();
    auto future = promise->get_future();
    app.invoke(std::move(call), shell::Responder([promise](shell::InvokeResult r) { promise->set_value(std::move(r)); }));
    return future.get();
}

}  // namespace tessaroke::testing
