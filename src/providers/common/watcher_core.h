#pragma once
// What every provider's live watcher shares: the file-system notification source feeding a
// channel, one processing thread draining it, the running flag, the upload-queue handle, stop
// and status. The provider supplies its texts and what to do with each changed path.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/app_state.h"
#include "common/atomic_writer.h"
#include "config/provider_config.h"
#include "fswatch/fswatch.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/session_info.h"
#include "providers/common/startup_scan.h"
#include "result.h"

namespace tessaroke::upload_queue {
class UploadQueue;
}

namespace tessaroke::providers::common::watcher_core {

// How long a watcher's wait on its channel lasts unless the provider says otherwise.
inline constexpr std::chrono::milliseconds kReceiveTimeout{5000};

// The provider's own lines ("claude-code" log).
struct Texts {
    std::string provider_id;  // the log the lines go to
    std::string stopping;     // INFO, on every stop: "🛑 Stopping Claude Code file monitoring"
    std::string stopped;      // INFO, when the loop ends: "🛑 Claude Code file monitoring stopped"
    // Opens the ERROR lines "{label} error: {e}" and "{label} channel disconnected".
    std::string error_label = "File watcher";
    // Set: the lines go to the application log under this target instead of the provider's log.
    std::optional<std::string> app_log_target;
};
// An empty line text writes no line (a provider whose stop is silent).

// One changed path of a pass. The notifications that arrived together for one path are handled
// as one change, against the file as it is when the change is handled, so the last write is
// never missed.
struct Change {
    std::filesystem::path path;
    bool created = false;  // one of them was a creation
    bool is_directory = false;
};

struct Hooks {
    // Once, on the processing thread, before the first notification is handled: start-up work
    // that must not hold up whoever starts the watcher. Notifications wait in the channel.
    std::function<void()> on_start;
    // How long one wait on the channel lasts, so a cleared running flag is noticed in time.
    std::chrono::milliseconds receive_timeout = kReceiveTimeout;
    // Every path the pass's notifications name (removals and the old names of renames too),
    // before anything of the pass is handled.
    std::function<void(const std::vector<std::filesystem::path>& touched)> on_pass_begin;
    // Each changed path (creation, modification, or the new path of a rename), in the order
    // of its first notification.
    std::function<void(const Change&)> on_change;
    // Notifications below `root` were lost: anything there may have changed. Runs before the
    // pass's changes.
    std::function<void(const std::filesystem::path& root)> on_rescan;
    // After each pass and after each wait that timed out (for providers with a quiet period).
    std::function<void()> on_pass_end;
    // When set and it gives a moment: the next time on_pass_end has something due (a quiet
    // period ending), so that a wait ends then rather than after the whole receive timeout.
    std::function<std::optional<std::chrono::steady_clock::time_point>()> next_due;
};

struct SourceOptions {
    // Empty: the platform's notifications. Set: the polling back end with this interval.
    std::optional<std::chrono::milliseconds> poll_interval;
    fswatch::Filter filter;  // which paths are sent into the channel; empty: all
};

class WatcherCore {
public:
    // The notification source and its channel; nothing is watched and no thread runs yet.
    static Result<std::unique_ptr<WatcherCore>> create(Texts texts,
                                                       std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                       SourceOptions options = {});

    WatcherCore(const WatcherCore&) = delete;
    WatcherCore& operator=(const WatcherCore&) = delete;
    // Clears the running flag without a line and releases the source: the thread then finds
    // the channel closed (or the flag cleared) and ends on its own; it is never joined.
    ~WatcherCore();

    // Watches a folder (recursively: folders made later too) or a file; the source's error text.
    Result<void> watch(const std::filesystem::path& path, fswatch::Recursion recursion);

    // Watches a folder that may not exist yet, without creating it: its nearest existing
    // ancestor is watched (not recursively) until the folder appears, then the folder itself
    // with `recursion`, again each time it is made anew. What appeared inside it before its
    // watch was set reaches the provider as a rescan of the folder. Before `start`.
    Result<void> watch_when_created(const std::filesystem::path& folder, fswatch::Recursion recursion);

    // Starts the processing thread with the hooks, which it owns. Notifications that arrived
    // since `create` are waiting in the channel. Once only.
    Result<void> start(Hooks hooks);

    // Clears the running flag and writes the stopping line; returns at once. The thread leaves
    // its loop at its next turn; a pass already taken from the channel is handled in full.
    void stop();

    bool is_running() const;
    // The running flag and the whole upload queue's counts (0 without a queue).
    commands::WatcherStatus get_status() const;

    // Waits until the processing thread has ended; false on timeout. Stays usable after the
    // core is released (tests and benchmarks wait for the thread before their home goes away).
    using FinishedWaiter = std::function<bool(std::chrono::milliseconds timeout)>;
    FinishedWaiter finished_waiter() const;

    struct Shared;

private:
    WatcherCore(Texts texts, std::shared_ptr<upload_queue::UploadQueue> upload_queue);

    // Shared with the processing thread only weakly, for the folders it follows once made.
    std::shared_ptr<fswatch::Watcher> source_;
    std::shared_ptr<upload_queue::UploadQueue> upload_queue_;
    std::shared_ptr<Shared> shared_;
};

// A watcher's status: its running flag and the whole upload queue's counts (0 without a queue).
// A provider with no watcher (stopped, or never started) reports the same counts, not running.
commands::WatcherStatus watcher_status(bool running, const upload_queue::UploadQueue* upload_queue);

// What a provider's watcher is once started: its core, stopped, asked and waited for alike. The
// provider's own class adds how it is created.
class ProviderWatcher {
public:
    ProviderWatcher(const ProviderWatcher&) = delete;
    ProviderWatcher& operator=(const ProviderWatcher&) = delete;

    // Clears the running flag and writes the provider's stopping line; returns at once.
    void stop();
    commands::WatcherStatus get_status() const;
    // Waits until the processing thread has ended, also after the watcher is released.
    WatcherCore::FinishedWaiter finished_waiter() const;

protected:
    explicit ProviderWatcher(std::unique_ptr<WatcherCore> core);
    // Releasing the core clears the flag and closes the channel; no line is written (whoever
    // releases a running watcher has stopped it first).
    ~ProviderWatcher();

    bool is_running() const;

private:
    std::unique_ptr<WatcherCore> core_;
};

// The provider's configuration as its watcher starts; it must be enabled. Errors: "Failed to
// load provider config: {e}", "{display name} provider is not enabled".
Result<config::ProviderConfig> load_enabled_config(std::string_view provider_id, std::string_view display_name);

// A watcher's start: INFO "🔍 Starting {display name} file monitoring" to the provider's log,
// then its configuration as above and the configured home folder ("~" expanded), which must
// exist: "{display name} home directory does not exist: {path}".
struct Setup {
    config::ProviderConfig config;
    std::filesystem::path home;
};
Result<Setup> starting(std::string_view provider_id, std::string_view display_name);

// `path` when it exists, for a folder a watcher cannot start without: "{what} does not exist:
// {path}" otherwise.
Result<std::filesystem::path> must_exist(std::filesystem::path path, std::string_view what);

// The provider's historical scan of its home, of the selected projects (none: every one).
using Scan = Result<std::vector<session_info::SessionInfo>> (*)(const std::filesystem::path& home,
                                                                const std::optional<std::vector<std::string>>& selected);

// The start-up hook of a watcher: the sessions written while no watcher ran are caught up
// (startup_scan) with the provider's scan of the configured selection, on the watcher's thread,
// so that nothing waits for it.
std::function<void()> catch_up_at_start(std::string_view provider_id, const Setup& setup, Scan scan);

// The hooks of a watcher whose processor takes each change and each rescan, and where it has
// them the paths a pass touches, the end of each pass and the next moment it has work.
template <typename Processor>
Hooks processor_hooks(const std::shared_ptr<Processor>& processor, std::function<void()> on_start,
                      std::chrono::milliseconds receive_timeout = kReceiveTimeout) {
    Hooks hooks;
    hooks.on_start = std::move(on_start);
    hooks.receive_timeout = receive_timeout;
    hooks.on_change = [processor](const Change& change) { processor->on_change(change); };
    hooks.on_rescan = [processor](const std::filesystem::path& root) { processor->on_rescan(root); };
    if constexpr (requires(const std::vector<std::filesystem::path>& touched) { processor->on_pass_begin(touched); }) {
        hooks.on_pass_begin = [processor](const std::vector<std::filesystem::path>& touched) {
            processor->on_pass_begin(touched);
        };
    }
    if constexpr (requires { processor->on_pass_end(); }) {
        hooks.on_pass_end = [processor] { processor->on_pass_end(); };
    }
    if constexpr (requires { processor->next_due(); }) {
        hooks.next_due = [processor] { return processor->next_due(); };
    }
    return hooks;
}

// Runs `work` on a thread of its own, counted as work in flight like a watcher's thread.
void run_in_background(std::function<void()> work);

// The hooks of a watcher whose start-up pass leaves its conversions (`Left`, a handover) to the
// processor (`adopt`), so the first change after the start converts only what was appended
// rather than the whole session again. The sessions the pass found unchanged, among those
// written last, are then converted again on a thread of their own, one at a time, writing
// nothing (their files already are what that conversion writes), and what those conversions
// know is handed over between the watcher's passes the same way. One during which a pass began
// is dropped: a change that pass handled may be newer than what it read, and that session's
// next change is converted whole.
template <typename Left, typename Processor>
Hooks handing_over_hooks(std::string_view provider_id, const Setup& setup,
                         Result<std::vector<session_info::SessionInfo>> (*scan)(
                             const std::filesystem::path& home, const std::optional<std::vector<std::string>>& selected,
                             Left* left),
                         const std::shared_ptr<Processor>& processor,
                         std::chrono::milliseconds receive_timeout = kReceiveTimeout) {
    struct Rebuilt {
        std::atomic<std::uint64_t> passes{0};  // passes begun
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::unique_ptr<Left>>> done;  // by the passes begun before
        bool in_pass = false;  // the watcher's thread's own
    };
    const auto rebuilt = std::make_shared<Rebuilt>();
    const auto adopt_rebuilt = [rebuilt, processor] {
        std::vector<std::pair<std::uint64_t, std::unique_ptr<Left>>> done;
        {
            const std::lock_guard lock(rebuilt->mutex);
            done.swap(rebuilt->done);
        }
        for (auto& [passes, left] : done) {
            if (passes == rebuilt->passes.load()) {
                processor->adopt(*left);
            }
        }
    };
    const auto begin = [rebuilt, adopt_rebuilt] {
        if (!rebuilt->in_pass) {
            adopt_rebuilt();
            ++rebuilt->passes;
            rebuilt->in_pass = true;
        }
    };
    auto on_start = [provider = std::string(provider_id), home = setup.home,
                     selected = startup_scan::selection_of(setup.config), scan, processor,
                     weak = std::weak_ptr<Rebuilt>(rebuilt)] {
        Left left;
        startup_scan::catch_up(provider, [&] { return scan(home, selected, &left); });
        auto rebuilds = left.take_passed_over();
        processor->adopt(left);
        if (rebuilds.empty()) {
            return;
        }
        run_in_background([provider, weak, rebuilds = std::move(rebuilds)] {
            for (const auto& rebuild : rebuilds) {
                const auto state = weak.lock();
                if (!state) {
                    return;  // the watcher has ended
                }
                const std::uint64_t passes = state->passes.load();
                auto into = std::make_unique<Left>();
                {
                    const tessaroke::common::AtomicFileWriter::Rehearsal rehearsal;
                    rebuild(*into);
                }
                const std::lock_guard lock(state->mutex);
                state->done.emplace_back(passes, std::move(into));
            }
            canonical_sink::log_line(provider, "INFO",
                                     fmt::format("🔄 Start-up scan: {} unchanged sessions read again for their next change",
                                                 rebuilds.size()));
        });
    };
    Hooks hooks = processor_hooks(processor, std::move(on_start), receive_timeout);
    if (hooks.on_pass_begin) {
        hooks.on_pass_begin = [begin, inner = std::move(hooks.on_pass_begin)](const std::vector<std::filesystem::path>& touched) {
            begin();
            inner(touched);
        };
    }
    hooks.on_rescan = [begin, inner = std::move(hooks.on_rescan)](const std::filesystem::path& root) {
        begin();
        inner(root);
    };
    hooks.on_change = [begin, inner = std::move(hooks.on_change)](const Change& change) {
        begin();
        inner(change);
    };
    hooks.on_pass_end = [rebuilt, adopt_rebuilt, inner = std::move(hooks.on_pass_end)] {
        if (inner) {
            inner();
        }
        rebuilt->in_pass = false;
        adopt_rebuilt();
    };
    return hooks;
}

}  // namespace tessaroke::providers::common::watcher_core
