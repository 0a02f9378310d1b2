#include "upload_queue/processor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "database/uploads.h"
#include "logging/logging.h"
#include "shell/runtime.h"
#include "upload_queue/queue_manager.h"
#include "upload_queue/upload/process.h"
#include "upload_queue/upload/retry.h"

namespace tessaroke::upload_queue::processor {
namespace {

using Clock = std::chrono::system_clock;

void log(std::string_view level, const std::string& message) {
    (void)logging::log_provider_event("upload-queue", level, message);
}

struct LoopHandles {
    QueueHandle queue;
    CountHandle processing_count;
    HashesHandle uploaded_hashes;
    RunningHandle is_running;
    ConfigHandle config;
    AppHandleHandle app_handle;
    PermitsHandle semaphore;
};

bool read_running(const RunningHandle& running) {
    std::lock_guard lock(running->mutex);
    return running->value;
}

bool signed_in(const ConfigHandle& config) {
    std::lock_guard lock(config->mutex);
    const auto& value = config->value;
    return value && value->api_key && value->server_url && value->tenant_id;
}

void remove_in_flight(QueueState& state, const std::optional<std::string>& session_id) {
    if (!session_id) {
        return;
    }
    if (const auto found = state.in_flight.find(*session_id); found != state.in_flight.end()) {
        state.in_flight.erase(found);
    }
}

void poll(const LoopHandles& handles) {
    {
        // Outcomes recorded before this point are in the rows read below.
        std::lock_guard lock(handles.queue->mutex);
        handles.queue->value.finished_since_poll.clear();
    }
    auto rows = database::get_unsynced_sessions();
    if (!rows) {
        log("ERROR", fmt::format("Database polling failed: Failed to get unsynced sessions: {}", rows.error()));
        return;
    }
    if (rows->empty()) {
        return;
    }
    log("INFO", fmt::format("📊 Found {} unsynced sessions in database", rows->size()));
    std::lock_guard lock(handles.queue->mutex);
    QueueState& state = handles.queue->value;
    for (const auto& row : *rows) {
        if (!state.finished_since_poll.contains(row.session_id) && !state.holds(row.session_id)) {
            state.items.push_back(queue_manager::item_from_unsynced_row(row));
        }
    }
}

TaskHandles task_handles(const LoopHandles& handles) {
    return {handles.semaphore,  handles.processing_count, handles.config,
            handles.app_handle, handles.queue,            handles.uploaded_hashes};
}

std::optional<types::UploadItem> take_next_item(const QueueHandle& queue) {
    const auto now = Clock::now();
    std::lock_guard lock(queue->mutex);
    QueueState& state = queue->value;
    auto chosen = std::find_if(state.items.begin(), state.items.end(), [&](const types::UploadItem& item) {
        return item.next_retry_at && *item.next_retry_at <= now;
    });
    if (chosen == state.items.end()) {
        chosen = std::find_if(state.items.begin(), state.items.end(),
                              [](const types::UploadItem& item) { return !item.next_retry_at; });
    }
    if (chosen == state.items.end()) {
        return std::nullopt;
    }
    types::UploadItem item = std::move(*chosen);
    state.items.erase(chosen);
    if (item.session_id) {
        state.in_flight.insert(*item.session_id);
    }
    return item;
}

void dispatch(const LoopHandles& handles) {
    const std::ptrdiff_t free_permits = handles.semaphore->available();
    for (std::ptrdiff_t i = 0; i < free_permits; ++i) {
        auto item = take_next_item(handles.queue);
        if (!item) {
            return;
        }
        shell::spawn([item = std::move(*item), task = task_handles(handles)]() mutable {
            UploadProcessor::spawn_upload_task(std::move(item), task);
        });
    }
}

void run_loop(const std::stop_token& stop, const LoopHandles& handles) {
    log("INFO", "📤 Upload processor started");
    auto last_poll = Clock::now();
    std::mutex sleep_mutex;
    std::condition_variable_any wake;
    const auto sleep_tick = [&] {
        std::unique_lock lock(sleep_mutex);
        wake.wait_for(lock, stop, kTick, [] { return false; });
    };
    while (!stop.stop_requested() && read_running(handles.is_running)) {
        if (!signed_in(handles.config)) {
            sleep_tick();
            continue;
        }
        const auto now = Clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_poll);
        if (elapsed >= kPollInterval) {
            last_poll = now;
            poll(handles);
        }
        dispatch(handles);
        sleep_tick();
    }
    {
        std::lock_guard lock(handles.is_running->mutex);
        handles.is_running->value = false;
    }
    log("INFO", "📤 Upload processor stopped");
}

void record_hash(const HashesHandle& hashes, const std::string& hash) {
    std::size_t pruned = 0;
    {
        std::lock_guard lock(hashes->mutex);
        hashes->value.insert(hash);
        if (hashes->value.size() > kHashesLimit) {
            pruned = hashes->value.size() - kHashesKept;
            hashes->value.keep_newest(kHashesKept);
        }
    }
    if (pruned > 0) {
        log("INFO", fmt::format("Uploaded hashes cache exceeded limit ({}), pruning {} oldest entries, keeping {}",
                                kHashesLimit, pruned, kHashesKept));
    }
}

// The row as it was before the upload read anything; none for an item without a session id.
using RowVersion = std::optional<Result<database::UploadVersion>>;

RowVersion read_row_version(const types::UploadItem& item) {
    if (!item.session_id) {
        return std::nullopt;
    }
    return database::get_upload_version(*item.session_id);
}

void handle_upload_success(const types::UploadItem& item, const RowVersion& version, const TaskHandles& handles) {
    if (item.file_hash) {
        record_hash(handles.uploaded_hashes, *item.file_hash);
    }
    if (item.session_id && version) {
        // A change written while the upload ran is not in what was sent: the row stays unsynced.
        const Result<bool> marked = *version ? database::mark_session_synced_if_unchanged(*item.session_id, **version)
                                             : Result<bool>(std::unexpected(version->error()));
        if (!marked) {
            log("ERROR", fmt::format("Failed to mark session {} as synced: {}", *item.session_id, marked.error()));
        } else if (*marked) {
            emit_session_event(handles.app_handle, "session-synced", *item.session_id);
        } else {
            log("INFO", fmt::format("↻ Session {} changed during its upload; the next poll uploads it again",
                                    *item.session_id));
        }
    }
    log("INFO", fmt::format("✓ Upload successful: {} (size: {} bytes)", item.file_name, item.file_size));
    finish_item(item, handles.queue);
}

// Keeps the permit and the counter balanced whatever the upload does.
class PermitHold {
public:
    explicit PermitHold(const TaskHandles& handles) : handles_(handles) {
        handles_.semaphore->acquire();
        increment_counter(handles_.processing_count);
    }
    ~PermitHold() {
        decrement_counter(handles_.processing_count);
        handles_.semaphore->release();
    }
    PermitHold(const PermitHold&) = delete;
    PermitHold& operator=(const PermitHold&) = delete;

private:
    const TaskHandles& handles_;
};

upload::UploadResult<upload::UploadOutcome> run_upload(const std::optional<config::TessarokeConfig>& config,
                                                       const types::UploadItem& item) {
    try {
        return upload::process_upload_item(config, item);
    } catch (const std::exception& e) {
        return std::unexpected(upload::UploadError(fmt::format("Upload failed: {}", e.what())));
    }
}

}  // namespace

UploadProcessor::UploadProcessor(const UploadQueue& queue)
    : queue_(queue.queue()),
      processing_count_(queue.processing_count()),
      uploaded_hashes_(queue.uploaded_hashes()),
      is_running_(queue.is_running()),
      config_(queue.config()),
      app_handle_(queue.app_handle()),
      semaphore_(queue.semaphore()),
      thread_(queue.processor_thread()) {}

Result<void> UploadProcessor::start() {
    {
        std::lock_guard lock(is_running_->mutex);
        if (is_running_->value) {
            return {};
        }
        is_running_->value = true;
    }
    LoopHandles handles{queue_, processing_count_, uploaded_hashes_, is_running_, config_, app_handle_, semaphore_};
    try {
        std::lock_guard lock(thread_->mutex);
        thread_->thread = std::jthread([handles](const std::stop_token& stop) { run_loop(stop, handles); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(is_running_->mutex);
            is_running_->value = false;
        }
        return fail(fmt::format("Failed to spawn the upload processor thread: {}", e.what()));
    }
    return {};
}

bool UploadProcessor::should_continue() const { return read_running(is_running_); }

bool UploadProcessor::has_valid_auth() const { return signed_in(config_); }

std::optional<types::UploadItem> UploadProcessor::get_next_item() const { return take_next_item(queue_); }

void UploadProcessor::spawn_upload_task(types::UploadItem item, const TaskHandles& handles) {
    PermitHold hold(handles);
    types::UploadItem marker;  // enough of the item to clear its in-flight mark if all else fails
    marker.session_id = item.session_id;
    try {
        const auto config = get_config(handles.config);
        log("INFO", fmt::format("📤 Uploading {} to server (attempt {})", item.file_name, item.retry_count + 1));
        const RowVersion version = read_row_version(item);
        auto outcome = run_upload(config, item);
        if (!outcome) {
            handle_upload_failure(std::move(item), outcome.error(), handles);
        } else if (*outcome == upload::UploadOutcome::Uploaded) {
            handle_upload_success(item, version, handles);
        } else {
            finish_item(item, handles.queue);
        }
    } catch (const std::exception& e) {
        // Only memory exhaustion gets here; the session is left for a later poll.
        finish_item(marker, handles.queue);
        log("ERROR", fmt::format("Upload task failed: {}", e.what()));
    }
}

void handle_upload_failure(types::UploadItem item, const upload::UploadError& error, const TaskHandles& handles) {
    item.last_error = error.message;
    const auto error_class = upload::retry::classify_error(error);
    if (error_class == upload::retry::ErrorClass::NoRetry) {
        mark_session_as_failed(item, error.message, handles.app_handle);
        log("ERROR", fmt::format("✗ Upload failed (invalid input, will not retry): {} - Error: {}", item.file_name,
                                 error.message));
        finish_item(item, handles.queue);
        return;
    }
    ++item.retry_count;
    if (item.retry_count >= upload::retry::kMaxAttempts) {
        mark_session_as_failed(item, error.message, handles.app_handle);
        log("ERROR",
            fmt::format("✗ Upload failed permanently: {} (after {} attempts)", item.file_name, item.retry_count));
        finish_item(item, handles.queue);
        return;
    }
    const auto delay = upload::retry::schedule_retry(item);
    const std::string file_name = item.file_name;
    requeue_item(std::move(item), handles.queue);
    log("WARN", fmt::format("⚠ Upload failed, retrying {} in {}s: {}", file_name, delay.count(), error.message));
}

void mark_session_as_failed(const types::UploadItem& item, const std::string& error, const AppHandleHandle& app_handle) {
    if (!item.session_id) {
        return;
    }
    if (auto marked = database::mark_session_sync_failed(*item.session_id, error); marked) {
        emit_session_event(app_handle, "session-sync-failed", *item.session_id);
    } else {
        log("ERROR", fmt::format("Failed to mark session {} as sync failed: {}", *item.session_id, marked.error()));
    }
}

void emit_session_event(const AppHandleHandle& app_handle, std::string_view event, const std::string& session_id) {
    std::optional<shell::AppHandle> handle;
    {
        std::lock_guard lock(app_handle->mutex);
        handle = app_handle->value;
    }
    if (handle) {
        handle->emit(event, shell::Json(session_id));
    }
}

void increment_counter(const CountHandle& processing_count) {
    std::lock_guard lock(processing_count->mutex);
    ++processing_count->value;
}

void decrement_counter(const CountHandle& processing_count) {
    std::lock_guard lock(processing_count->mutex);
    if (processing_count->value > 0) {
        --processing_count->value;
    }
}

std::optional<config::TessarokeConfig> get_config(const ConfigHandle& config) {
    std::lock_guard lock(config->mutex);
    return config->value;
}

void requeue_item(types::UploadItem item, const QueueHandle& queue) {
    std::lock_guard lock(queue->mutex);
    remove_in_flight(queue->value, item.session_id);
    queue->value.items.push_back(std::move(item));
}

void finish_item(const types::UploadItem& item, const QueueHandle& queue) {
    std::lock_guard lock(queue->mutex);
    QueueState& state = queue->value;
    remove_in_flight(state, item.session_id);
    if (item.session_id) {
        state.finished_since_poll.insert(*item.session_id);
    }
}

}  // namespace tessaroke::upload_queue::processor

namespace tessaroke::upload_queue {

std::shared_ptr<UploadQueue> start_upload_queue(const shell::AppHandle& app) {
    auto queue = std::make_shared<UploadQueue>();
    processor::UploadProcessor processor(*queue);
    if (auto started = processor.start(); !started) {
        std::fprintf(stderr, "Failed to start upload queue processor: %s\n", started.error().c_str());
    }
    queue->set_app_handle(app);
    return queue;
}

}  // namespace tessaroke::upload_queue
