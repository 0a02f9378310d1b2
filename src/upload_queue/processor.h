#pragma once
// The uploader's loop and its upload tasks. The loop checks twice a second that it may run and is
// signed in, polls the database every ten seconds for sessions ready for upload, and hands
// queued items to upload tasks while permits are free; each task uploads one item under a
// permit and does the bookkeeping of its outcome.

#include <memory>
#include <optional>

#include "result.h"
#include "shell/app.h"
#include "upload_queue/types.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::upload_queue::processor {

class UploadProcessor {
public:
    explicit UploadProcessor(const UploadQueue& queue);

    // Starts the loop once per process (a second call while it runs does nothing). The thread
    // belongs to the queue: dropping the queue's last handle stops it and waits for it.
    Result<void> start();

    bool should_continue() const;
    // A configuration with an API key, a server URL and a tenant id (empty texts count).
    bool has_valid_auth() const;
    // The first item whose retry time has come, else the first new one; taken out of the queue
    // and recorded as in flight until its task ends.
    std::optional<types::UploadItem> get_next_item() const;

    // The body of one upload task: waits for a permit, uploads, does the bookkeeping.
    static void spawn_upload_task(types::UploadItem item, Shared& shared);

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<ProcessorThread> thread_;
};

}  // namespace tessaroke::upload_queue::processor

namespace tessaroke::upload_queue {

// The uploads step of the set-up hook: builds the queue with 3 permits and starts its processor
// (on failure "Failed to start upload queue processor: {e}" goes to standard error and set-up
// goes on), then stores the application handle in the queue. The caller registers the queue in
// the application state.
std::shared_ptr<UploadQueue> start_upload_queue(const shell::AppHandle& app);

}  // namespace tessaroke::upload_queue
