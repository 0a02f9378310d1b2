#pragma once
// The two in-process channels of the back end, written once:
//  - a broadcast channel: many senders, every receiver sees every message through its own
//    cursor into one bounded ring; a receiver that falls more than the capacity behind is told
//    how many messages it lost (Lagged) and continues with the oldest one still kept;
//  - an unbounded multi-producer channel with one receiver.
// Both report Closed once every sender is gone and nothing is left to read. Receiving can
// block, wait with a timeout and honour a std::stop_token; `select` waits on two broadcast
// receivers at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"

namespace tessaroke::common {

// The message of a channel that only signals.
struct Unit {};

// The receiver fell behind: `count` messages it had not read were overwritten.
struct Lagged {
    std::uint64_t count = 0;
};
// Every sender is gone and nothing is left to read.
struct Closed {};
// The wait ended (timeout or stop requested) with nothing to read.
struct Empty {};

// What one receive yields: a message, a lag notice, closed, or nothing yet.
template <typename T>
using Received = std::variant<T, Lagged, Closed, Empty>;

// The channels' error text when nobody can receive any more.
inline constexpr const char* kChannelClosedText = "channel closed";

namespace detail {

// Wakes one waiter of `select` when any of the receivers it watches may have something new.
struct Waker {
    std::mutex mutex;
    std::condition_variable_any ready;
    bool woken = false;

    void wake() {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        ready.notify_all();
    }
};

template <typename T>
struct BroadcastCore {
    explicit BroadcastCore(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), ring(capacity) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable_any ready;
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // messages ever sent; the next one goes to ring[tail % capacity]
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::vector<std::weak_ptr<Waker>> wakers;

    std::uint64_t oldest_kept() const { return tail > capacity ? tail - capacity : 0; }

    // Called with `mutex` held; the wakers only take their own lock.
    void wake_all_locked() {
        ready.notify_all();
        std::erase_if(wakers, [](const std::weak_ptr<Waker>& weak) {
            auto waker = weak.lock();
            if (!waker) {
                return true;
            }
            waker->wake();
            return false;
        });
    }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

// The sending side of a broadcast channel. Copies share the channel; the channel is closed
// for its receivers when the last copy is destroyed.
template <typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity) : core_(std::make_shared<detail::BroadcastCore<T>>(capacity)) {
        core_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& other) : core_(other.core_) { add_sender(); }
    BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
    BroadcastSender& operator=(const BroadcastSender& other) {
        if (this != &other) {
            BroadcastSender copy(other);
            swap(copy);
        }
        return *this;
    }
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Stores the message for every current receiver and answers how many there are; with no
    // receiver the message is dropped and the error is "channel closed". Never blocks for long.
    Result<std::size_t> send(T message) const {
        std::lock_guard lock(core_->mutex);
        if (core_->receivers == 0) {
            return fail(kChannelClosedText);
        }
        core_->ring[core_->tail % core_->capacity] = std::move(message);
        ++core_->tail;
        core_->wake_all_locked();
        return core_->receivers;
    }

    // A receiver of the messages sent after this call.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }
    std::size_t capacity() const { return core_->capacity; }

private:
    void swap(BroadcastSender& other) noexcept { core_.swap(other.core_); }
    void add_sender() {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void release() {
        if (!core_) {
            return;
        }
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) {
                core_->wake_all_locked();
            }
        }
        core_.reset();
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// One subscriber's cursor. Move-only; owned by one thread at a time.
template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // Never waits: Empty when nothing is there yet.
    Received<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        return take_locked();
    }

    // Waits until there is something to report or `stop` is requested (then Empty).
    Received<T> recv(std::stop_token stop = {}) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, stop, [&] { return ready_locked(); });
        return take_locked();
    }

    // As recv, but gives up with Empty after `timeout`.
    template <typename Rep, typename Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_for(lock, stop, timeout, [&] { return ready_locked(); });
        return take_locked();
    }

private:
    template <typename>
    friend class BroadcastSender;
    template <typename A, typename B>
    friend class Select;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        next_ = core_->tail;
    }

    bool ready_locked() const { return next_ < core_->tail || core_->senders == 0; }

    Received<T> take_locked() {
        const std::uint64_t oldest = core_->oldest_kept();
        if (next_ < oldest) {
            const std::uint64_t lost = oldest - next_;
            next_ = oldest;
            return Lagged{lost};
        }
        if (next_ < core_->tail) {
            T message = *core_->ring[next_ % core_->capacity];
            ++next_;
            return message;
        }
        if (core_->senders == 0) {
            return Closed{};
        }
        return Empty{};
    }

    void add_waker(const std::shared_ptr<detail::Waker>& waker) {
        std::lock_guard lock(core_->mutex);
        core_->wakers.push_back(waker);
    }

    void release() {
        if (!core_) {
            return;
        }
        {
            std::lock_guard lock(core_->mutex);
            --core_->receivers;
        }
        core_.reset();
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t next_ = 0;
};

// Waits on two broadcast receivers at once. Build it once per pair (it registers itself with
// both channels) and call `next` in a loop.
template <typename A, typename B>
class Select {
public:
    // Exactly one side holds a result, or neither when the wait ended without one.
    struct Outcome {
        std::optional<Received<A>> first;
        std::optional<Received<B>> second;
    };

    Select(BroadcastReceiver<A>& first, BroadcastReceiver<B>& second)
        : first_(first), second_(second), waker_(std::make_shared<detail::Waker>()) {
        first_.add_waker(waker_);
        second_.add_waker(waker_);
    }

    // Takes whichever side has something to report (the first when both have), waiting until
    // one has, `timeout` has passed, or `stop` is requested.
    Outcome next(std::stop_token stop = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
        for (;;) {
            // Clear before looking, so a send after the look is not missed.
            {
                std::lock_guard lock(waker_->mutex);
                waker_->woken = false;
            }
            if (auto got = first_.try_recv(); !std::holds_alternative<Empty>(got)) {
                return Outcome{std::move(got), std::nullopt};
            }
            if (auto got = second_.try_recv(); !std::holds_alternative<Empty>(got)) {
                return Outcome{std::nullopt, std::move(got)};
            }
            std::unique_lock lock(waker_->mutex);
            const auto woken = [&] { return waker_->woken; };
            bool signalled = deadline ? waker_->ready.wait_until(lock, stop, *deadline, woken)
                                      : waker_->ready.wait(lock, stop, woken);
            if (!signalled) {
                return Outcome{};
            }
        }
    }

private:
    BroadcastReceiver<A>& first_;
    BroadcastReceiver<B>& second_;
    std::shared_ptr<detail::Waker> waker_;
};

// ---- unbounded multi-producer channel ----

namespace detail {

template <typename T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class ChannelReceiver;

template <typename T>
class ChannelSender {
public:
    ChannelSender(const ChannelSender& other) : core_(other.core_) { add_sender(); }
    ChannelSender(ChannelSender&& other) noexcept : core_(std::move(other.core_)) {}
    ChannelSender& operator=(const ChannelSender& other) {
        if (this != &other) {
            ChannelSender copy(other);
            core_.swap(copy.core_);
        }
        return *this;
    }
    ChannelSender& operator=(ChannelSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~ChannelSender() { release(); }

    // Queues the message; "channel closed" once the receiver is gone.
    Result<void> send(T message) const {
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) {
                return fail(kChannelClosedText);
            }
            core_->queue.push_back(std::move(message));
        }
        core_->ready.notify_one();
        return {};
    }

private:
    template <typename U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel();

    explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { add_sender(); }

    void add_sender() {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void release() {
        if (!core_) {
            return;
        }
        bool last = false;
        {
            std::lock_guard lock(core_->mutex);
            last = --core_->senders == 0;
        }
        if (last) {
            core_->ready.notify_all();
        }
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class ChannelReceiver {
public:
    // A message, Closed (every sender gone, queue drained) or Empty (timeout or stop).
    using Outcome = std::variant<T, Closed, Empty>;

    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    Outcome try_recv() {
        std::lock_guard lock(core_->mutex);
        return take_locked();
    }
    Outcome recv(std::stop_token stop = {}) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, stop, [&] { return ready_locked(); });
        return take_locked();
    }
    template <typename Rep, typename Period>
    Outcome recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_for(lock, stop, timeout, [&] { return ready_locked(); });
        return take_locked();
    }

private:
    template <typename U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel();

    explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    bool ready_locked() const { return !core_->queue.empty() || core_->senders == 0; }
    Outcome take_locked() {
        if (!core_->queue.empty()) {
            T message = std::move(core_->queue.front());
            core_->queue.pop_front();
            return message;
        }
        if (core_->senders == 0) {
            return Closed{};
        }
        return Empty{};
    }
    void release() {
        if (!core_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->queue);  // destroyed outside the lock
        }
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new unbounded channel: copy the sender for more producers.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace tessaroke::common
