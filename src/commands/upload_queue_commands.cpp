/*
 * Answers the upload-queue commands by passing them to the queue manager or straight to the
 * database. Every command first asks the call for the application state and fails without it, even
 * where the state is not used further. Commands on one item pass on the error they get as it is,
 * while the bulk ones put their own text before it.
 */
#include "commands/upload_queue_commands.h"

#include <fmt/format.h>

#include "commands/app_state.h"
#include "commands/command_support.h"
#include "database/uploads.h"
#include "upload_queue/queue_manager.h"

namespace tessaroke::commands {

CommandResult get_upload_queue_status(const Call& call) {
    const auto state = TRY(call.state<AppState>());
    const auto queue = TRY(upload_queue_of(*state));
    // The number being processed comes from the live queue object and is handed to get_status,
    // which builds the reply's counts.
    return nlohmann::ordered_json(upload_queue::queue_manager::get_status(queue->processing_count()));
}

CommandResult get_upload_queue_items(const Call& call) {
    TRY(call.state<AppState>());
    return nlohmann::ordered_json(upload_queue::queue_manager::get_all_items());
}

CommandResult remove_queue_item(const Call& call) {
    TRY(call.state<AppState>());
    // Read before the queue is touched, so a missing id changes nothing.
    const std::string item_id = TRY(call.text("itemId"));
    TRY(upload_queue::queue_manager::remove_item(item_id));
    return nullptr;
}

CommandResult retry_single_upload(const Call& call) {
    TRY(call.state<AppState>());
    const std::string item_id = TRY(call.text("itemId"));
    TRY(upload_queue::queue_manager::retry_item(item_id));
    return nullptr;
}

// The bulk commands report a failed statement instead of answering as if it had run.
CommandResult retry_failed_uploads(const Call& call) {
    TRY(call.state<AppState>());
    if (auto done = database::retry_failed_sessions(); !done) {
        return fail(fmt::format("Failed to retry failed uploads: {}", done.error()));
    }
    return nullptr;
}

CommandResult clear_failed_uploads(const Call& call) {
    TRY(call.state<AppState>());
    if (auto done = database::clear_failed_sessions(); !done) {
        return fail(fmt::format("Failed to clear failed uploads: {}", done.error()));
    }
    return nullptr;
}

}  // namespace tessaroke::commands
