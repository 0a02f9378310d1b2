/*
 * Implements the state that the uploader's threads share. QueueState answers whether a session is
 * waiting or in flight, UploadedHashes pairs a deque for age with a set for look-up, and
 * UploadPermits keeps a readable count beside its semaphore. The UploadQueue setters each hold one
 * lock for one short change.
 */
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
    // Only a hash new to the set is appended, so both containers hold the same hashes, once each.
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
    // Counted after the wait here but before the hand-back in release(), so the count never drops
    // below zero.
    semaphore_.acquire();
    --available_;
}

void UploadPermits::release() {
    ++available_;
    semaphore_.release();
}

UploadQueue::UploadQueue()
    : shared_(std::make_shared<Shared>()), processor_thread_(std::make_shared<ProcessorThread>()) {}

void UploadQueue::set_config(config::TessarokeConfig config) {
    shared_->config.with_lock([&](std::optional<config::TessarokeConfig>& value) { value = std::move(config); });
}

void UploadQueue::clear_uploaded_hashes() {
    shared_->uploaded_hashes.with_lock([](UploadedHashes& hashes) { hashes.clear(); });
}

void UploadQueue::set_app_handle(shell::AppHandle handle) {
    shared_->app_handle.with_lock([&](std::optional<shell::AppHandle>& value) { value = std::move(handle); });
}

}  // namespace tessaroke::upload_queue
