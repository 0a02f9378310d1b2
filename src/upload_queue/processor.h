#pragma once
// The uploader's loop and its upload tasks. The loop checks twice a second that it may run and is
// signed in, polls the database every ten seconds for sessions ready for upload, and hands
// queued items to upload tasks while permits are free; each task uploads one item under a
// permit and does the bookkeeping of its outcome.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "result.h"
#include "shell/app.h"
#include "upload_queue/types.h"
#include "upload_queue/upload/upload_error.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::upload_queue::processor {

inline constexpr std::chrono::milliseconds kTick{500};
inline constexpr std::chrono::seconds kPollInterval{10};
// The uploaded-hash set is pruned past this size, down to the newest kHashesKept.
inline constexpr std::size_t kHashesLimit = 10000;
inline constexpr std::size_t kHashesKept = 100;

// What one upload task shares with the queue.
struct TaskHandles {
    PermitsHandle semaphore;
    CountHandle processing_count;
    ConfigHandle config;
    AppHandleHandle app_handle;
    QueueHandle queue;
    HashesHandle uploaded_hashes;
};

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
    static void spawn_upload_task(types::UploadItem item, const TaskHandles& handles);

private:
    QueueHandle queue_;
    CountHandle processing_count_;
    HashesHandle uploaded_hashes_;
    RunningHandle is_running_;
    ConfigHandle config_;
    AppHandleHandle app_handle_;
    PermitsHandle semaphore_;
    std::shared_ptr<ProcessorThread> thread_;
};

// Failure bookkeeping: refused errors and the third failed attempt are recorded in the database
// and announced; other failures put the item back with its retry time.
void handle_upload_failure(types::UploadItem item, const upload::UploadError& error, const TaskHandles& handles);
void mark_session_as_failed(const types::UploadItem& item, const std::string& error, const AppHandleHandle& app_handle);
// Emits to the window with the session id as payload; dropped while no handle is stored.
void emit_session_event(const AppHandleHandle& app_handle, std::string_view event, const std::string& session_id);
void increment_counter(const CountHandle& processing_count);
// Never below zero.
void decrement_counter(const CountHandle& processing_count);
std::optional<config::TessarokeConfig> get_config(const ConfigHandle& config);
// Puts the item back at the end of the queue and clears its in-flight mark.
void requeue_item(types::UploadItem item, const QueueHandle& queue);
// Clears an item's in-flight mark once its task is done with it.
void finish_item(const types::UploadItem& item, const QueueHandle& queue);

}  // namespace tessaroke::upload_queue::processor

namespace tessaroke::upload_queue {

// The uploads step of the set-up hook: builds the queue with 3 permits and starts its processor
// (on failure "Failed to start upload queue processor: {e}" goes to standard error and set-up
// goes on), then stores the application handle in the queue. The caller registers the queue in
// the application state.
std::shared_ptr<UploadQueue> start_upload_queue(const shell::AppHandle& app);

}  // namespace tessaroke::upload_queue
