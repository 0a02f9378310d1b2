#include "upload_queue/upload_queue.h"

#include <algorithm>
#include <utility>

namespace tessaroke::upload_queue {

bool QueueState::holds(const std::string& session_id) const {
    return in_flight.contains(session_id) ||
           std::any_of(items.begin(), items.end(),
                       [&](const types::UploadItem& item) { return item.session_id == session_id; });
}

bool UploadedHashes::contains(const std::string& hash) const { return members_.contains(hash); }

void UploadedHashes::insert(const std::string& hash) {
    if (members_.insert(hash).second) {
        order_.push_back(hash);
    }
}

void UploadedHashes::keep_newest(std::size_t keep) {
    while (order_.size() > keep) {
        members_.erase(order_.front());
        order_.pop_front();
    }
}

void UploadedHashes::clear() {
    order_.clear();
    members_.clear();
}

UploadPermits::UploadPermits(std::ptrdiff_t permits) : semaphore_(permits), available_(permits) {}

void UploadPermits::acquire() {
    semaphore_.acquire();
    --available_;
}

void UploadPermits::release() {
    ++available_;
    semaphore_.release();
}

UploadQueue::UploadQueue()
    : queue_(std::make_shared<Locked<QueueState>>()),
      processing_count_(std::make_shared<Locked<std::size_t>>()),
      uploaded_hashes_(std::make_shared<Locked<UploadedHashes>>()),
      is_running_(std::make_shared<Locked<bool>>()),
      config_(std::make_shared<Locked<std::optional<config::TessarokeConfig>>>()),
      app_handle_(std::make_shared<Locked<std::optional<shell::AppHandle>>>()),
      semaphore_(std::make_shared<UploadPermits>(kUploadPermits)),
      processor_thread_(std::make_shared<ProcessorThread>()) {}

void UploadQueue::set_config(config::TessarokeConfig config) {
    std::lock_guard lock(config_->mutex);
    config_->value = std::move(config);
}

void UploadQueue::clear_uploaded_hashes() {
    std::lock_guard lock(uploaded_hashes_->mutex);
    uploaded_hashes_->value.clear();
}

void UploadQueue::set_app_handle(shell::AppHandle handle) {
    std::lock_guard lock(app_handle_->mutex);
    app_handle_->value = std::move(handle);
}

}  // namespace tessaroke::upload_queue
