#include "shell/runtime.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace tessaroke::shell {
namespace {

class Pool {
public:
    void post(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(task));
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

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
};

Pool& pool() {
    static Pool* instance = new Pool;  // never destroyed: detached workers use it until exit
    return *instance;
}

}  // namespace

void spawn(std::function<void()> task) { pool().post(std::move(task)); }

}  // namespace tessaroke::shell
