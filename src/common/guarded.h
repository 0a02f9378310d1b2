#pragma once
// A value shared between threads, reachable only while its mutex is held: a bare mutex beside
// a bare value lets a reader forget the lock.

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tessaroke::common {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `operation(T&)` under the lock and passes its result on. A reference result would
    // outlive the lock, so it is refused; return a copy instead.
    template <typename Operation>
    std::invoke_result_t<Operation, T&> with_lock(Operation&& operation) {
        static_assert(!std::is_reference_v<std::invoke_result_t<Operation, T&>>,
                      "a guarded value must not leave its lock by reference");
        std::lock_guard lock(mutex_);
        return std::invoke(std::forward<Operation>(operation), value_);
    }

    template <typename Operation>
    std::invoke_result_t<Operation, const T&> with_lock(Operation&& operation) const {
        static_assert(!std::is_reference_v<std::invoke_result_t<Operation, const T&>>,
                      "a guarded value must not leave its lock by reference");
        std::lock_guard lock(mutex_);
        return std::invoke(std::forward<Operation>(operation), value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace tessaroke::common
