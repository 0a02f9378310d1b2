#pragma once
// Upload-queue commands: counts and lists of the sessions waiting for upload or failed, and
// removing and retrying them. The database is the queue's record; these work on it.

#include "commands/call.h"

namespace tessaroke::commands {

// State injected. Pending, processing and failed counts, and an empty recent list.
CommandResult get_upload_queue_status(const Call& call);
// State injected. The pending and failed items.
CommandResult get_upload_queue_items(const Call& call);
// State injected; `itemId`: a session row id. Deletes that row. Null.
CommandResult remove_queue_item(const Call& call);
// State injected; `itemId`. Clears the failure of that failed row. Null.
CommandResult retry_single_upload(const Call& call);
// State injected. Clears every recorded failure. Null.
CommandResult retry_failed_uploads(const Call& call);
// State injected. Deletes every failed row. Null.
CommandResult clear_failed_uploads(const Call& call);

}  // namespace tessaroke::commands
