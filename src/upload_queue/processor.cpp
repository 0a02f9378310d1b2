/*
 * Drives the upload queue from one background thread that wakes every half second, polls the
 * database for unsynced sessions and hands items that are due to spawned tasks. Taking an item
 * moves its session id into `in_flight`; from there a retry puts the item back at the end of
 * `items`, while a final outcome puts the id into `finished_since_poll`. These collections sit
 * behind one lock, so each move is a single step to other threads. Tasks hold a permit while they
 * upload, and record results in the database before they let go of the session.
 */
#include "upload_queue/processor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "database/uploads.h"
#include "logging/logging.h"
#include "shell/runtime.h"
#include "upload_queue/queue_manager.h"
#include "upload_queue/upload/process.h"
#include "upload_queue/upload/retry.h"
#include "upload_queue/upload/upload_error.h"

namespace tessaroke::upload_queue::processor {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::chrono::milliseconds kTick{500};
// Measured from the start of the previous poll, whether or not that poll succeeded.
constexpr std::chrono::seconds kPollInterval{10};
// The uploaded-hash set is pruned past this size, down to the newest kHashesKept.
constexpr std::size_t kHashesLimit = 10000;
constexpr std::size_t kHashesKept = 100;

void log(std::string_view level, const std::string& message) {
    (void)logging::log_provider_event("upload-queue", level, message);
}

bool read_running(const Shared& shared) {
    return shared.is_running.with_lock([](bool running) { return running; });
}

// Tests only that the three settings are present; whether the server accepts them shows when an
// upload runs.
bool signed_in(const Shared& shared) {
    return shared.config.with_lock([](const std::optional<config::TessarokeConfig>& config) {
        return config && config->api_key && config->server_url && config->tenant_id;
    });
}

// Call it with the queue's lock held. Erasing through the iterator removes a single entry, and an
// item without a session id was not marked in the first place.
void remove_in_flight(QueueState& state, const std::optional<std::string>& session_id) {
    if (!session_id) {
        return;
    }
    if (const auto found = state.in_flight.find(*session_id); found != state.in_flight.end()) {
        state.in_flight.erase(found);
    }
}

void poll(Shared& shared) {
    // Outcomes recorded before this point are in the rows read below.
    shared.queue.with_lock([](QueueState& state) { state.finished_since_poll.clear(); });
    // Read without the queue's lock, so running tasks can finish meanwhile. A failed read is only
    // logged; run_loop has already moved last_poll on, so the next try comes a full interval
    // later.
    auto rows = database::get_unsynced_sessions();
    if (!rows) {
        log("ERROR", fmt::format("Database polling failed: Failed to get unsynced sessions: {}", rows.error()));
        return;
    }
    if (rows->empty()) {
        return;
    }
    log("INFO", fmt::format("📊 Found {} unsynced sessions in database", rows->size()));
    shared.queue.with_lock([&](QueueState& state) {
        for (const auto& row : *rows) {
            // A row can be stale by now. Say S is read as unsynced, then its task marks it synced
            // and finishes: S is no longer in flight, but finished_since_poll still names it, so
            // it is not queued again. If S really needs another upload, the next poll finds it.
            if (!state.finished_since_poll.contains(row.session_id) && !state.holds(row.session_id)) {
                state.items.push_back(queue_manager::item_from_unsynced_row(row));
            }
        }
    });
}

std::optional<types::UploadItem> take_next_item(Shared& shared) {
    const auto now = Clock::now();
    return shared.queue.with_lock([&](QueueState& state) -> std::optional<types::UploadItem> {
        // Retries that are due go before fresh items, and items whose retry time lies ahead are
        // passed over. With A fresh, B due in 5 s and C due now, the calls give C, then A, then
        // nothing until B is due. Within each pass the queue position decides, not the earliest
        // retry time.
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
        // The item leaves `items` and its id enters `in_flight` under the same lock, so no other
        // holder of the lock finds the session in neither place.
        state.items.erase(chosen);
        if (item.session_id) {
            state.in_flight.insert(*item.session_id);
        }
        return item;
    });
}

void dispatch(const std::shared_ptr<Shared>& shared) {
    // A snapshot that limits how many items this pass takes. The permit itself is acquired later,
    // inside the task by PermitHold, so a task that has not started yet is not counted here.
    const std::ptrdiff_t free_permits = shared->semaphore.available();
    for (std::ptrdiff_t i = 0; i < free_permits; ++i) {
        auto item = take_next_item(*shared);
        if (!item) {
            return;
        }
        // The task holds its own shared_ptr because spawn_upload_task receives only a reference;
        // the state must live until the upload ends, even if the loop has stopped.
        shell::spawn([item = std::move(*item), shared]() mutable {
            UploadProcessor::spawn_upload_task(std::move(item), *shared);
        });
    }
}

void run_loop(const std::stop_token& stop, const std::shared_ptr<Shared>& shared) {
    log("INFO", "📤 Upload processor started");
    // Starting from now rather than from zero puts the first poll about ten seconds after start.
    auto last_poll = Clock::now();
    std::mutex sleep_mutex;
    std::condition_variable_any wake;
    const auto sleep_tick = [&] {
        std::unique_lock lock(sleep_mutex);
        // The predicate is constantly false, so the wait ends on the tick or on a stop request and
        // not on a spurious wake-up. Passing the stop token lets a stop cut the sleep short. The
        // mutex guards no data; the wait merely requires one.
        wake.wait_for(lock, stop, kTick, [] { return false; });
    };
    while (!stop.stop_requested() && read_running(*shared)) {
        // While signed out nothing is polled or dispatched, and last_poll stays put. After more
        // than ten seconds of that, the first pass after sign-in polls at once.
        if (!signed_in(*shared)) {
            sleep_tick();
            continue;
        }
        const auto now = Clock::now();
        // The cast drops fractions: 9.9 s counts as 9, so the poll waits for a pass at 10 s or
        // later.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_poll);
        if (elapsed >= kPollInterval) {
            last_poll = now;
            poll(*shared);
        }
        // Runs on passes without a poll too, so retries that come due and permits that come free
        // are noticed within about a tick.
        dispatch(shared);
        sleep_tick();
    }
    // After a stop request the flag is still set; clearing it lets a later start() launch a new
    // loop.
    shared->is_running.with_lock([](bool& running) { running = false; });
    log("INFO", "📤 Upload processor stopped");
}

void record_hash(Shared& shared, const std::string& hash) {
    const std::size_t pruned = shared.uploaded_hashes.with_lock([&](UploadedHashes& hashes) -> std::size_t {
        hashes.insert(hash);
        // Pruning goes far below the limit so that it stays rare: the 10,001st entry drops 9,901
        // and leaves 100, and as many new ones must arrive before the next prune. The count is
        // returned so that logging happens outside the lock.
        if (hashes.size() <= kHashesLimit) {
            return 0;
        }
        const std::size_t dropped = hashes.size() - kHashesKept;
        hashes.keep_newest(kHashesKept);
        return dropped;
    });
    if (pruned > 0) {
        log("INFO", fmt::format("Uploaded hashes cache exceeded limit ({}), pruning {} oldest entries, keeping {}",
                                kHashesLimit, pruned, kHashesKept));
    }
}

// Emits to the window with the session id as payload; dropped while no handle is stored.
void emit_session_event(const Shared& shared, std::string_view event, const std::string& session_id) {
    // Copied out so that the window is not called under the lock.
    const auto handle =
        shared.app_handle.with_lock([](const std::optional<shell::AppHandle>& stored) { return stored; });
    if (handle) {
        handle->emit(event, shell::Json(session_id));
    }
}

// Puts the item back at the end of the queue and clears its in-flight mark.
void requeue_item(types::UploadItem item, Shared& shared) {
    // Clearing the mark and queueing the item share one lock; with a gap between them, a poll
    // could take the session for unknown and queue a second copy.
    shared.queue.with_lock([&](QueueState& state) {
        remove_in_flight(state, item.session_id);
        state.items.push_back(std::move(item));
    });
}

// Clears an item's in-flight mark once its task is done with it.
void finish_item(const types::UploadItem& item, Shared& shared) {
    // Has to come after the database update. If it came first, a poll could clear
    // finished_since_poll, still read the old row and queue the session again.
    shared.queue.with_lock([&](QueueState& state) {
        remove_in_flight(state, item.session_id);
        if (item.session_id) {
            state.finished_since_poll.insert(*item.session_id);
        }
    });
}

// The row as it was before the upload read anything; none for an item without a session id.
using RowVersion = std::optional<Result<database::UploadVersion>>;

// Call it before the upload reads the session, since the later comparison detects only writes made
// after this point. A failed read does not stop the upload; the error travels in the result and
// surfaces when the row is to be marked.
RowVersion read_row_version(const types::UploadItem& item) {
    if (!item.session_id) {
        return std::nullopt;
    }
    return database::get_upload_version(*item.session_id);
}

void handle_upload_success(const types::UploadItem& item, const RowVersion& version, Shared& shared) {
    if (item.file_hash) {
        record_hash(shared, *item.file_hash);
    }
    if (item.session_id && version) {
        // A change written while the upload ran is not in what was sent: the row stays unsynced.
        const Result<bool> marked = *version ? database::mark_session_synced_if_unchanged(*item.session_id, **version)
                                             : Result<bool>(std::unexpected(version->error()));
        // A database error or a changed row does not turn the upload into a failure: the item is
        // finished all the same and its hash stays recorded. Only a row that was really marked is
        // announced to the window.
        if (!marked) {
            log("ERROR", fmt::format("Failed to mark session {} as synced: {}", *item.session_id, marked.error()));
        } else if (*marked) {
            emit_session_event(shared, "session-synced", *item.session_id);
        } else {
            log("INFO", fmt::format("↻ Session {} changed during its upload; the next poll uploads it again",
                                    *item.session_id));
        }
    }
    log("INFO", fmt::format("✓ Upload successful: {} (size: {} bytes)", item.file_name, item.file_size));
    finish_item(item, shared);
}

void mark_session_as_failed(const types::UploadItem& item, const std::string& error, const Shared& shared) {
    if (!item.session_id) {
        return;
    }
    // The event follows the database write, so a listener that looks the session up finds the
    // failure recorded.
    if (auto marked = database::mark_session_sync_failed(*item.session_id, error); marked) {
        emit_session_event(shared, "session-sync-failed", *item.session_id);
    } else {
        log("ERROR", fmt::format("Failed to mark session {} as sync failed: {}", *item.session_id, marked.error()));
    }
}

// Refused errors and the third failed attempt are recorded in the database and announced; other
// failures put the item back with its retry time.
void handle_upload_failure(types::UploadItem item, const upload::UploadError& error, Shared& shared) {
    item.last_error = error.message;
    const auto error_class = upload::retry::classify_error(error);
    // Leaves before retry_count is raised, since the number of attempts plays no part in this
    // outcome.
    if (error_class == upload::retry::ErrorClass::NoRetry) {
        mark_session_as_failed(item, error.message, shared);
        log("ERROR", fmt::format("✗ Upload failed (invalid input, will not retry): {} - Error: {}", item.file_name,
                                 error.message));
        finish_item(item, shared);
        return;
    }
    // Counts failed attempts, including this one, so the first and second go back to the queue and
    // the third ends the item.
    ++item.retry_count;
    if (item.retry_count >= upload::retry::kMaxAttempts) {
        mark_session_as_failed(item, error.message, shared);
        log("ERROR",
            fmt::format("✗ Upload failed permanently: {} (after {} attempts)", item.file_name, item.retry_count));
        finish_item(item, shared);
        return;
    }
    const auto delay = upload::retry::schedule_retry(item);
    // Copied because the item is moved into the queue before the log line is written, and another
    // task may take it from there.
    const std::string file_name = item.file_name;
    requeue_item(std::move(item), shared);
    log("WARN", fmt::format("⚠ Upload failed, retrying {} in {}s: {}", file_name, delay.count(), error.message));
}

// Keeps the permit and the counter balanced whatever the upload does.
class PermitHold {
public:
    explicit PermitHold(Shared& shared) : shared_(shared) {
        // The permit comes first and the count second, and the destructor undoes them in reverse.
        // A task still waiting for a permit is therefore not counted as processing.
        shared_.semaphore.acquire();
        shared_.processing_count.with_lock([](ProcessingCount& count) { count.increment(); });
    }
    ~PermitHold() {
        shared_.processing_count.with_lock([](ProcessingCount& count) { count.decrement(); });
        shared_.semaphore.release();
    }
    // A copy would give the same permit back twice.
    PermitHold(const PermitHold&) = delete;
    PermitHold& operator=(const PermitHold&) = delete;

private:
    Shared& shared_;
};

upload::UploadResult<upload::UploadOutcome> run_upload(const std::optional<config::TessarokeConfig>& config,
                                                       const types::UploadItem& item) {
    // An exception becomes an ordinary UploadError, so it is classified and counted as an attempt.
    // Left to the catch in spawn_upload_task, it would end the item with no retry and no failure
    // recorded.
    try {
        return upload::process_upload_item(config, item);
    } catch (const std::exception& e) {
        return std::unexpected(upload::UploadError(fmt::format("Upload failed: {}", e.what())));
    }
}

}  // namespace

// Takes shares of the queue's state and thread slot instead of owning either, so this object may
// go away while the loop runs; start_upload_queue relies on that with its local processor.
UploadProcessor::UploadProcessor(const UploadQueue& queue)
    : shared_(queue.shared()), thread_(queue.processor_thread()) {}

Result<void> UploadProcessor::start() {
    // Testing and setting the flag in one locked step means that of two simultaneous calls just
    // one launches a thread; the other reports success.
    if (shared_->is_running.with_lock([](bool& running) { return std::exchange(running, true); })) {
        return {};
    }
    try {
        thread_->with_lock([&](std::jthread& thread) {
            // Captures the shared state and not `this`, which may be gone first. If the slot still
            // holds an earlier joinable thread, the assignment requests its stop and joins it.
            thread = std::jthread([shared = shared_](const std::stop_token& stop) { run_loop(stop, shared); });
        });
    } catch (const std::system_error& e) {
        // The flag was set before the thread existed; left set, it would make later calls return
        // success with no loop running.
        shared_->is_running.with_lock([](bool& running) { running = false; });
        return fail(fmt::format("Failed to spawn the upload processor thread: {}", e.what()));
    }
    return {};
}

bool UploadProcessor::should_continue() const { return read_running(*shared_); }

bool UploadProcessor::has_valid_auth() const { return signed_in(*shared_); }

// Not a mere look: the item leaves the queue and its session is marked in flight, so the caller
// must see it through, as spawn_upload_task does, or the mark stays.
std::optional<types::UploadItem> UploadProcessor::get_next_item() const { return take_next_item(*shared_); }

// Runs the whole upload on the calling thread and returns when it is over; dispatch is what puts
// it on a task of its own.
void UploadProcessor::spawn_upload_task(types::UploadItem item, Shared& shared) {
    PermitHold hold(shared);
    types::UploadItem marker;  // enough of the item to clear its in-flight mark if all else fails
    marker.session_id = item.session_id;
    try {
        // Copied so that the configuration lock is not held during the upload; a change made
        // meanwhile applies from the next item on.
        const auto config =
            shared.config.with_lock([](const std::optional<config::TessarokeConfig>& stored) { return stored; });
        log("INFO", fmt::format("📤 Uploading {} to server (attempt {})", item.file_name, item.retry_count + 1));
        const RowVersion version = read_row_version(item);
        auto outcome = run_upload(config, item);
        if (!outcome) {
            handle_upload_failure(std::move(item), outcome.error(), shared);
        } else if (*outcome == upload::UploadOutcome::Uploaded) {
            handle_upload_success(item, version, shared);
        } else {
            // Neither uploaded nor failed: the session is released without touching its row or
            // sending an event.
            finish_item(item, shared);
        }
    } catch (const std::exception& e) {
        // Only memory exhaustion gets here; the session is left for a later poll.
        finish_item(marker, shared);
        log("ERROR", fmt::format("Upload task failed: {}", e.what()));
    }
}

}  // namespace tessaroke::upload_queue::processor

namespace tessaroke::upload_queue {

std::shared_ptr<UploadQueue> start_upload_queue(const shell::AppHandle& app) {
    auto queue = std::make_shared<UploadQueue>();
    processor::UploadProcessor processor(*queue);
    // A failed start is only printed; the caller still gets a usable, non-null queue, but no loop
    // serves it.
    if (auto started = processor.start(); !started) {
        std::fprintf(stderr, "Failed to start upload queue processor: %s\n", started.error().c_str());
    }
    // The loop may already be running here; session events are dropped until a handle is stored.
    queue->set_app_handle(app);
    return queue;
}

}  // namespace tessaroke::upload_queue
