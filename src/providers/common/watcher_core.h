#pragma once
// What every provider's live watcher shares: the file-system notification source feeding a
// channel, one processing thread draining it, the running flag, the upload-queue handle, stop
// and status. The provider supplies its texts and what to do with each changed path.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "fswatch/fswatch.h"
#include "result.h"

namespace tessaroke::upload_queue {
class UploadQueue;
}

namespace tessaroke::providers::common::watcher_core {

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
    std::chrono::milliseconds receive_timeout{5000};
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

}  // namespace tessaroke::providers::common::watcher_core
