#pragma once
// What the commands and the provider watchers do with the upload queue from outside the
// processor: queue one historical session, list, remove and retry items, and the status counts.
// All but the historical enqueue work on the database, which is the front end's view of the queue.

#include <string_view>

#include "common/guarded.h"
#include "database/uploads.h"
#include "providers/common/session_info.h"
#include "result.h"
#include "upload_queue/types.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::upload_queue::queue_manager {

// The largest transcript a historical session may bring in memory.
inline constexpr std::uint64_t kMaxContentBytes = 104857600;

// Pending and failed counted in the database (0 when it fails), processing from the counter.
types::UploadStatus get_status(const common::Guarded<ProcessingCount>& processing_count);

// Checks, hashes and queues one session of a provider's history. A transcript that is not
// one, content over the limit, a hash already uploaded and a session already queued or being
// uploaded are skips that succeed; an item built from a file keeps the path that passed the
// file check.
Result<void> add_historical_session(common::Guarded<QueueState>& queue,
                                    const common::Guarded<UploadedHashes>& uploaded_hashes,
                                    const providers::common::session_info::SessionInfo& session);

// A new item for an upload candidate of the database: nothing tried yet, no hash, no content.
types::UploadItem item_from_unsynced_row(const database::UnsyncedSession& row);

// From the database: pending (oldest first) and failed (newest first); errors give empty lists.
types::QueueItems get_all_items();
// By agent_sessions row id.
Result<void> remove_item(std::string_view id);
Result<void> retry_item(std::string_view id);

}  // namespace tessaroke::upload_queue::queue_manager
