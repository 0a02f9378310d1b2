/*
 * Shared helpers that turn an absent upload queue into an error a command can return, and keep a
 * failed log write from failing the command.
 */
#include "commands/command_support.h"

#include <fmt/format.h>

#include "logging/logging.h"

namespace tessaroke::commands {

Result<std::shared_ptr<upload_queue::UploadQueue>> upload_queue_of(const AppState& state) {
    if (!state.upload_queue) {
        return fail("Upload queue is not available");
    }
    // The returned pointer shares ownership, keeping the queue alive while the caller holds it.
    return state.upload_queue;
}

void log_progress(std::string_view log_name, std::string_view level, std::string_view message) {
    if (auto written = logging::log_provider_event(log_name, level, message); !written) {
        fmt::print(stderr, "Logging error: {}\n", written.error());
    }
}

}  // namespace tessaroke::commands
