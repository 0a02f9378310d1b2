#include "shell/runtime.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tessaroke::shell {
namespace {

// Never destroyed: work may still be letting go of its hold while the process exits.
struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
};

InFlight& in_flight() {
    static InFlight* instance = new InFlight;
    return *instance;
}

class Pool {
public:
    void post(std::function<void()> task) {
        Item item{Busy(), std::move(task)};
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(item));
        if (queue_.size() > idle_ && workers_ < kMaxWorkers) {
            ++workers_;
            // Workers live as long as the process: the runtime is never torn down.
            std::thread([this] { work(); }).detach();
        }
        lock.unlock();
        ready_.notify_one();
    }

private:
    static constexpr std::size_t kMaxWorkers = 256;

    // The hold is declared first, so it goes last: the task's captures are released under it.
    struct Item {
        Busy busy;
        std::function<void()> task;
    };

    [[noreturn]] void work() {
        for (;;) {
            Item item = take();
            item.task();
        }
    }

    Item take() {
        std::unique_lock lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> queue_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
};

Pool& pool() {
    static Pool* instance = new Pool;  // never destroyed: detached workers use it until exit
    return *instance;
}

}  // namespace

void spawn(std::function<void()> task) { pool().post(std::move(task)); }

Busy::Busy() {
    InFlight& work = in_flight();
    std::lock_guard lock(work.mutex);
    ++work.count;
}

Busy::Busy(Busy&& other) noexcept : held_(std::exchange(other.held_, false)) {}

Busy::~Busy() {
    if (!held_) {
        return;
    }
    InFlight& work = in_flight();
    std::lock_guard lock(work.mutex);
    if (--work.count == 0) {
        work.idle.notify_all();
    }
}

bool wait_until_idle(std::chrono::steady_clock::time_point deadline) {
    InFlight& work = in_flight();
    std::unique_lock lock(work.mutex);
    return work.idle.wait_until(lock, deadline, [&] { return work.count == 0; });
}

}  // namespace tessaroke::shell
