#include "providers/common/watcher_core.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/allocator.h"
#include "common/broadcast.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/path_filter.h"
#include "providers/common/startup_scan.h"
#include "shell/runtime.h"
#include "upload_queue/queue_manager.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::providers::common::watcher_core {
namespace {

using Receiver = tessaroke::common::ChannelReceiver<fswatch::Notification>;

// One pass takes at most this many notifications, so a flood cannot starve the running flag.
constexpr std::size_t kMaxPassNotifications = 100000;

bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

// The folders followed until they exist. Read by the source's filter on its own thread.
class FollowedFolders {
public:
    struct Folder {
        std::filesystem::path path;
        fswatch::Recursion recursion;
    };

    void add(Folder folder) {
        std::lock_guard lock(mutex_);
        folders_.push_back(std::move(folder));
    }

    // The followed folders that `path` is, or lies on the way to.
    std::vector<Folder> reached_through(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        std::vector<Folder> reached;
        for (const auto& folder : folders_) {
            if (leads_to(path, folder)) {
                reached.push_back(folder);
            }
        }
        return reached;
    }

    bool on_the_way(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        return std::any_of(folders_.begin(), folders_.end(),
                           [&](const Folder& folder) { return leads_to(path, folder); });
    }

private:
    static bool leads_to(const std::filesystem::path& path, const Folder& folder) {
        return folder.path == path || path_filter::components_below(folder.path, path).has_value();
    }

    mutable std::mutex mutex_;
    std::vector<Folder> folders_;
};

// Watches the folder when it exists, else its nearest existing ancestor, never creating
// anything; true when the folder itself is watched now.
Result<bool> follow(fswatch::Watcher& source, const FollowedFolders::Folder& folder) {
    // Bounded: a chain of folders that keeps appearing and vanishing cannot hold the thread.
    for (int round = 0; round < 64; ++round) {
        std::filesystem::path nearest = folder.path;
        while (!path_exists(nearest) && nearest.has_relative_path()) {
            nearest = nearest.parent_path();
        }
        if (nearest == folder.path) {
            TRY(source.watch(folder.path, folder.recursion));
            return true;
        }
        TRY(source.watch(nearest, fswatch::Recursion::NonRecursive));
        // The next folder down may have been made before that watch was set.
        const auto below = path_filter::components_below(folder.path, nearest);
        if (!below || below->empty() || !path_exists(nearest / below->front())) {
            return false;
        }
    }
    return false;
}

}  // namespace

struct WatcherCore::Shared {
    explicit Shared(Texts t) : texts(std::move(t)) {}

    const Texts texts;
    std::atomic<bool> running{true};
    // Set once by `create`, before the thread starts.
    fswatch::Filter provider_filter;  // empty: every path
    std::weak_ptr<fswatch::Watcher> source;
    const std::shared_ptr<FollowedFolders> followed = std::make_shared<FollowedFolders>();

    std::mutex mutex;  // guards the two below
    std::condition_variable finished_changed;
    bool finished = false;
    std::optional<Receiver> receiver;  // held here until the thread takes it
};

namespace {

using Shared = WatcherCore::Shared;

void log_line(const Shared& shared, std::string_view level, std::string_view message) {
    if (message.empty()) {
        return;
    }
    if (const auto& target = shared.texts.app_log_target) {
        const auto app_level = level == "ERROR" ? logging::Level::error
                               : level == "WARN" ? logging::Level::warn
                               : level == "DEBUG" ? logging::Level::debug
                                                  : logging::Level::info;
        logging::app_log(app_level, *target, message);
        return;
    }
    canonical_sink::log_line(shared.texts.provider_id, level, message);
}

// The notifications taken from the channel together, one change per path.
class Pass {
public:
    explicit Pass(const Shared& shared) : shared_(shared) {}

    void take(fswatch::Notification notification) {
        if (!notification) {
            log_line(shared_, "ERROR", fmt::format("{} error: {}", shared_.texts.error_label, notification.error()));
            return;
        }
        const fswatch::Event& event = *notification;
        if (event.kind == fswatch::EventKind::Rescan) {
            add_rescan(event.path);
            return;
        }
        const bool made = event.kind == fswatch::EventKind::Created || event.kind == fswatch::EventKind::Renamed;
        if (event.is_directory && made && shared_.followed->on_the_way(event.path)) {
            arrivals_.push_back(event.path);
        }
        if (!passes_provider_filter(event)) {
            return;  // let through only for a followed folder
        }
        touch(event.path);
        if (event.kind == fswatch::EventKind::Renamed) {
            touch(event.from);
        }
        if (!path_filter::is_change(event.kind)) {
            return;
        }
        const bool created = event.kind == fswatch::EventKind::Created;
        const auto [at, inserted] = index_.emplace(event.path.native(), changes_.size());
        if (inserted) {
            changes_.push_back(Change{event.path, created, event.is_directory});
        } else {
            changes_[at->second].created = changes_[at->second].created || created;
        }
    }

    std::size_t size() const { return changes_.size() + rescans_.size(); }

    void add_rescan(const std::filesystem::path& root) {
        if (seen_roots_.emplace(root.native(), true).second) {
            rescans_.push_back(root);
        }
    }

    // Folders on the way to a followed folder that appeared in this pass.
    const std::vector<std::filesystem::path>& arrivals() const { return arrivals_; }

    void run(const Hooks& hooks) const {
        if (hooks.on_pass_begin && !touched_.empty()) {
            guarded([&] { hooks.on_pass_begin(touched_); });
        }
        for (const auto& root : rescans_) {
            guarded([&] {
                if (hooks.on_rescan) {
                    hooks.on_rescan(root);
                }
            });
        }
        for (const auto& change : changes_) {
            guarded([&] {
                if (hooks.on_change) {
                    hooks.on_change(change);
                }
            });
        }
    }

    template <typename F>
    void guarded(F&& body) const {
        // A failure while handling one path never ends the loop.
        try {
            std::forward<F>(body)();
        } catch (const std::exception& e) {
            log_line(shared_, "ERROR", fmt::format("File watcher failed to handle a change: {}", e.what()));
        }
    }

private:
    bool passes_provider_filter(const fswatch::Event& event) const {
        const auto& filter = shared_.provider_filter;
        return !filter || filter(event.path) || (event.kind == fswatch::EventKind::Renamed && filter(event.from));
    }

    void touch(const std::filesystem::path& path) {
        if (touched_index_.insert(path.native()).second) {
            touched_.push_back(path);
        }
    }

    const Shared& shared_;
    std::vector<std::filesystem::path> touched_;
    std::unordered_set<std::string> touched_index_;
    std::vector<Change> changes_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::filesystem::path> rescans_;
    std::unordered_map<std::string, bool> seen_roots_;
    std::vector<std::filesystem::path> arrivals_;
};

// A followed folder that now exists gets its own watch, and what it already holds is looked
// at as a rescan.
void follow_arrivals(const Shared& shared, Pass& pass) {
    if (pass.arrivals().empty()) {
        return;
    }
    const auto source = shared.source.lock();
    if (!source) {
        return;
    }
    for (const auto& arrived : pass.arrivals()) {
        for (const auto& folder : shared.followed->reached_through(arrived)) {
            auto watched = follow(*source, folder);
            if (!watched) {
                log_line(shared, "ERROR", fmt::format("{} error: {}", shared.texts.error_label, watched.error()));
            } else if (*watched) {
                pass.add_rescan(folder.path);
            }
        }
    }
}

// The receive timeout, cut short to the next moment the provider has something due.
std::chrono::milliseconds wait_for(const Hooks& hooks) {
    const auto due = hooks.next_due ? hooks.next_due() : std::nullopt;
    if (!due) {
        return hooks.receive_timeout;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), hooks.receive_timeout);
}

// A watcher stopped or released on purpose clears its flag before its source goes, so a
// closed channel is a fault only while the flag is still set.
void report_disconnected(const Shared& shared) {
    if (shared.running.load()) {
        log_line(shared, "ERROR", fmt::format("{} channel disconnected", shared.texts.error_label));
    }
}

// The start-up pass's workers have gone, but what they freed stays with their malloc arenas,
// most of the process's resident memory from then on: it goes back to the system.
using tessaroke::common::return_freed_memory;

void process_events(Receiver receiver, const std::shared_ptr<Shared>& shared, const Hooks& hooks) {
    const auto pass_end = [&](const Pass& pass) {
        pass.guarded([&] {
            if (hooks.on_pass_end) {
                hooks.on_pass_end();
            }
        });
    };
    if (hooks.on_start && shared->running.load()) {
        Pass(*shared).guarded(hooks.on_start);
        return_freed_memory();
    }
    while (shared->running.load()) {
        auto first = receiver.recv_for(wait_for(hooks));
        if (std::holds_alternative<tessaroke::common::Empty>(first)) {
            pass_end(Pass(*shared));
            continue;
        }
        if (std::holds_alternative<tessaroke::common::Closed>(first)) {
            report_disconnected(*shared);
            break;
        }
        // Everything already waiting joins this pass: notifications of one write burst become
        // one change per path, handled against the file as it is now.
        Pass pass(*shared);
        pass.take(std::move(std::get<fswatch::Notification>(first)));
        bool closed = false;
        for (std::size_t taken = 1; taken < kMaxPassNotifications; ++taken) {
            auto more = receiver.try_recv();
            if (std::holds_alternative<tessaroke::common::Empty>(more)) {
                break;
            }
            if (std::holds_alternative<tessaroke::common::Closed>(more)) {
                closed = true;
                break;
            }
            pass.take(std::move(std::get<fswatch::Notification>(more)));
        }
        follow_arrivals(*shared, pass);
        pass.run(hooks);
        pass_end(pass);
        if (closed) {
            report_disconnected(*shared);
            break;
        }
    }
    log_line(*shared, "INFO", shared->texts.stopped);
}

}  // namespace

WatcherCore::WatcherCore(Texts texts, std::shared_ptr<upload_queue::UploadQueue> upload_queue)
    : upload_queue_(std::move(upload_queue)), shared_(std::make_shared<Shared>(std::move(texts))) {}

Result<std::unique_ptr<WatcherCore>> WatcherCore::create(Texts texts,
                                                         std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                         SourceOptions options) {
    std::unique_ptr<WatcherCore> core(new WatcherCore(std::move(texts), std::move(upload_queue)));
    auto [sender, receiver] = tessaroke::common::channel<fswatch::Notification>();
    core->shared_->provider_filter = options.filter;
    // The provider's paths, and the folders on the way to one that is followed until it exists.
    fswatch::Options source_options{[own = std::move(options.filter), followed = core->shared_->followed](
                                        const std::filesystem::path& path) {
        return !own || own(path) || followed->on_the_way(path);
    }};
    // The source holds the only sender: releasing it closes the channel for the thread.
    auto source = options.poll_interval
                      ? fswatch::Watcher::poll(fswatch::send_to(std::move(sender)), *options.poll_interval,
                                               std::move(source_options))
                      : fswatch::Watcher::notify(fswatch::send_to(std::move(sender)), std::move(source_options));
    if (!source) {
        return fail(source.error());
    }
    core->source_ = std::make_shared<fswatch::Watcher>(std::move(*source));
    core->shared_->source = core->source_;
    core->shared_->receiver.emplace(std::move(receiver));
    return core;
}

WatcherCore::~WatcherCore() {
    shared_->running = false;
    source_.reset();
    std::lock_guard lock(shared_->mutex);
    shared_->receiver.reset();
}

Result<void> WatcherCore::watch(const std::filesystem::path& path, fswatch::Recursion recursion) {
    return source_->watch(path, recursion);
}

Result<void> WatcherCore::watch_when_created(const std::filesystem::path& folder, fswatch::Recursion recursion) {
    FollowedFolders::Folder followed{folder, recursion};
    shared_->followed->add(followed);
    TRY(follow(*source_, followed));
    return {};
}

Result<void> WatcherCore::start(Hooks hooks) {
    std::optional<Receiver> receiver;
    {
        std::lock_guard lock(shared_->mutex);
        receiver.swap(shared_->receiver);
    }
    if (!receiver) {
        return fail("File watcher already started");
    }
    try {
        // Detached: stopping never waits for a conversion under way; the thread ends when it
        // sees the flag cleared or the channel closed. It counts as work in flight until it has
        // let go of everything, so the process's shared state outlives it.
        std::thread([busy = shell::Busy(), receiver = std::move(*receiver), shared = shared_,
                     hooks = std::move(hooks)]() mutable {
            process_events(std::move(receiver), shared, hooks);
            hooks = {};
            {
                std::lock_guard lock(shared->mutex);
                shared->finished = true;
            }
            shared->finished_changed.notify_all();
            shared.reset();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(fmt::format("Failed to start the file watcher thread: {}", e.what()));
    }
    return {};
}

void WatcherCore::stop() {
    shared_->running = false;
    log_line(*shared_, "INFO", shared_->texts.stopping);
}

bool WatcherCore::is_running() const { return shared_->running.load(); }

commands::WatcherStatus watcher_status(bool running, const upload_queue::UploadQueue* upload_queue) {
    commands::WatcherStatus status;
    status.is_running = running;
    if (upload_queue != nullptr) {
        const auto counts = upload_queue::queue_manager::get_status(upload_queue->processing_count());
        status.pending_uploads = counts.pending;
        status.processing_uploads = counts.processing;
        status.failed_uploads = counts.failed;
    }
    return status;
}

commands::WatcherStatus WatcherCore::get_status() const { return watcher_status(is_running(), upload_queue_.get()); }

WatcherCore::FinishedWaiter WatcherCore::finished_waiter() const {
    return [shared = shared_](std::chrono::milliseconds timeout) {
        std::unique_lock lock(shared->mutex);
        return shared->finished_changed.wait_for(lock, timeout, [&] { return shared->finished; });
    };
}

ProviderWatcher::ProviderWatcher(std::unique_ptr<WatcherCore> core) : core_(std::move(core)) {}

ProviderWatcher::~ProviderWatcher() = default;

void ProviderWatcher::stop() { core_->stop(); }

commands::WatcherStatus ProviderWatcher::get_status() const { return core_->get_status(); }

WatcherCore::FinishedWaiter ProviderWatcher::finished_waiter() const { return core_->finished_waiter(); }

bool ProviderWatcher::is_running() const { return core_->is_running(); }

Result<config::ProviderConfig> load_enabled_config(std::string_view provider_id, std::string_view display_name) {
    auto config = config::load_provider_config(provider_id);
    if (!config) {
        return fail(fmt::format("Failed to load provider config: {}", config.error()));
    }
    if (!config->enabled) {
        return fail(fmt::format("{} provider is not enabled", display_name));
    }
    return std::move(*config);
}

Result<Setup> starting(std::string_view provider_id, std::string_view display_name) {
    canonical_sink::log_line(provider_id, "INFO", fmt::format("🔍 Starting {} file monitoring", display_name));
    Setup setup{TRY(load_enabled_config(provider_id, display_name)), {}};
    setup.home = TRY(must_exist(paths::expand_tilde(setup.config.home_directory),
                                fmt::format("{} home directory", display_name)));
    return setup;
}

Result<std::filesystem::path> must_exist(std::filesystem::path path, std::string_view what) {
    if (!path_exists(path)) {
        return fail(fmt::format("{} does not exist: {}", what, path.string()));
    }
    return path;
}

std::function<void()> catch_up_at_start(std::string_view provider_id, const Setup& setup, Scan scan) {
    return [provider = std::string(provider_id), home = setup.home, selected = startup_scan::selection_of(setup.config),
            scan] { startup_scan::catch_up(provider, [&] { return scan(home, selected); }); };
}

void run_in_background(std::function<void()> work) {
    try {
        std::thread([busy = shell::Busy(), work = std::move(work)]() mutable {
            try {
                work();
            } catch (const std::exception&) {
                // What it would have left is only a shortcut: the watcher converts whole instead.
            }
            work = {};
            // What the work freed stays with this thread's arena otherwise.
            return_freed_memory();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: nothing is rebuilt, and the first changes are converted whole.
    }
}

}  // namespace tessaroke::providers::common::watcher_core
