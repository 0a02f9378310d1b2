#pragma once
// The whole state of the background uploader, shared by the processor loop, the upload tasks,
// the commands and the provider watchers. Each part is a guarded value with a lock of its own;
// no operation holds two of these locks at once, and none holds one across the network, the
// database or a timer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/guarded.h"
#include "config/config.h"
#include "shell/app.h"
#include "upload_queue/types.h"

namespace tessaroke::upload_queue {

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

inline constexpr std::ptrdiff_t kUploadPermits = 3;

// The number of uploads under way.
class ProcessingCount {
public:
    void increment() { ++count_; }
    // Never below zero.
    void decrement() {
        if (count_ > 0) {
            --count_;
        }
    }
    std::size_t value() const { return count_; }

private:
    std::size_t count_ = 0;
};

// What the processor loop and its upload tasks share with the queue's other users.
struct Shared {
    common::Guarded<QueueState> queue;
    common::Guarded<ProcessingCount> processing_count;
    common::Guarded<UploadedHashes> uploaded_hashes;
    common::Guarded<bool> is_running;
    common::Guarded<std::optional<config::TessarokeConfig>> config;
    common::Guarded<std::optional<shell::AppHandle>> app_handle;
    UploadPermits semaphore{kUploadPermits};
};

// The processor loop's thread. Owned by the queue and never handed to the loop, so dropping the
// last queue handle stops the loop and waits for it.
using ProcessorThread = common::Guarded<std::jthread>;

class UploadQueue {
public:
    // Empty queue, count 0, no hashes, not running, no configuration, no handle, 3 permits.
    UploadQueue();

    // Replaces the configuration every upload uses.
    void set_config(config::TessarokeConfig config);
    void clear_uploaded_hashes();
    // Replaces any earlier handle; until then the uploader's events are dropped.
    void set_app_handle(shell::AppHandle handle);

    common::Guarded<QueueState>& queue() const { return shared_->queue; }
    common::Guarded<ProcessingCount>& processing_count() const { return shared_->processing_count; }
    common::Guarded<UploadedHashes>& uploaded_hashes() const { return shared_->uploaded_hashes; }
    const std::shared_ptr<Shared>& shared() const { return shared_; }
    const std::shared_ptr<ProcessorThread>& processor_thread() const { return processor_thread_; }

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<ProcessorThread> processor_thread_;
};

}  // namespace tessaroke::upload_queue
