#pragma once
// The whole state of the background uploader. Each part is a shared handle to a value behind a
// mutex of its own, so the processor loop, the upload tasks, the commands and the provider
// watchers all see one state; no operation holds two of these mutexes at once, and none holds
// one across the network, the database or a timer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "shell/app.h"
#include "upload_queue/types.h"

namespace tessaroke::upload_queue {

// A value and the mutex that guards it.
template <typename T>
struct Locked {
    std::mutex mutex;
    T value{};
};

template <typename T>
using Shared = std::shared_ptr<Locked<T>>;

// Waiting items, and the session ids that upload tasks have taken out of the queue and not yet
// finished. Both live under one mutex so that a poll or an enqueue sees a session either
// waiting or in flight, never neither, and never queues it a second time. Sessions finished
// since the current poll began are remembered too: the rows that poll reads may predate the
// outcome.
struct QueueState {
    std::deque<types::UploadItem> items;
    std::multiset<std::string> in_flight;
    std::unordered_set<std::string> finished_since_poll;

    // Waiting or being uploaded.
    bool holds(const std::string& session_id) const;
};

// Content hashes of successful uploads, oldest first.
class UploadedHashes {
public:
    bool contains(const std::string& hash) const;
    // A hash already present keeps its place.
    void insert(const std::string& hash);
    std::size_t size() const { return order_.size(); }
    // Removes the oldest so that `keep` remain, in their order.
    void keep_newest(std::size_t keep);
    void clear();

private:
    std::deque<std::string> order_;
    std::unordered_set<std::string> members_;
};

// The upload permits. std::counting_semaphore cannot tell how many permits are free, which the
// processor's dispatch needs, so the count is kept beside it.
class UploadPermits {
public:
    explicit UploadPermits(std::ptrdiff_t permits);
    void acquire();
    void release();
    std::ptrdiff_t available() const { return available_.load(); }

private:
    std::counting_semaphore<> semaphore_;
    std::atomic<std::ptrdiff_t> available_;
};

using QueueHandle = Shared<QueueState>;
using CountHandle = Shared<std::size_t>;
using HashesHandle = Shared<UploadedHashes>;
using RunningHandle = Shared<bool>;
using ConfigHandle = Shared<std::optional<config::TessarokeConfig>>;
using AppHandleHandle = Shared<std::optional<shell::AppHandle>>;
using PermitsHandle = std::shared_ptr<UploadPermits>;

inline constexpr std::ptrdiff_t kUploadPermits = 3;

// The processor loop's thread. Owned by the queue and never handed to the loop, so dropping the
// last queue handle stops the loop and waits for it.
struct ProcessorThread {
    std::mutex mutex;
    std::jthread thread;
};

class UploadQueue {
public:
    // Empty queue, count 0, no hashes, not running, no configuration, no handle, 3 permits.
    UploadQueue();

    // Replaces the configuration every upload uses.
    void set_config(config::TessarokeConfig config);
    void clear_uploaded_hashes();
    // Replaces any earlier handle; until then the uploader's events are dropped.
    void set_app_handle(shell::AppHandle handle);

    const QueueHandle& queue() const { return queue_; }
    const CountHandle& processing_count() const { return processing_count_; }
    const HashesHandle& uploaded_hashes() const { return uploaded_hashes_; }
    const RunningHandle& is_running() const { return is_running_; }
    const ConfigHandle& config() const { return config_; }
    const AppHandleHandle& app_handle() const { return app_handle_; }
    const PermitsHandle& semaphore() const { return semaphore_; }
    const std::shared_ptr<ProcessorThread>& processor_thread() const { return processor_thread_; }

private:
    QueueHandle queue_;
    CountHandle processing_count_;
    HashesHandle uploaded_hashes_;
    RunningHandle is_running_;
    ConfigHandle config_;
    AppHandleHandle app_handle_;
    PermitsHandle semaphore_;
    std::shared_ptr<ProcessorThread> processor_thread_;
};

}  // namespace tessaroke::upload_queue
