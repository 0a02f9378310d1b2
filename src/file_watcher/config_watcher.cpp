/*
 * Watches the folder holding the configuration file and turns raw file notices into a few
 * "config-changed" messages for a window. Notices go from the fswatch worker thread through a
 * channel to a second thread running debounce_loop, which drops unrelated ones and asks
 * ConfigDebounce whether to announce now, later or not at all. The debounce state lives on that
 * second thread alone, so it needs no lock. For an orderly end the fswatch watcher is stopped
 * first, which closes the channel, and the debounce thread is ended after it.
 */
#include "file_watcher/config_watcher.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/broadcast.h"
#include "config/config.h"
#include "logging/logging.h"

namespace tessaroke::file_watcher {

// ---- debounce ----

ConfigDebounce::ConfigDebounce(Clock::duration quiet) : quiet_(quiet) {}

bool ConfigDebounce::on_change(Clock::time_point now) {
    if (last_change_) {
        const auto since = now >= *last_change_ ? now - *last_change_ : Clock::duration::zero();
        // Every change moves the reference forward, so a steady stream stays one burst.
        last_change_ = now;
        // With 500 ms of quiet and changes at 0, 300 and 700 ms, the first is announced and the
        // other two are held back. The last came 400 ms after the one before, so one notice falls
        // due at 1200 ms.
        if (since < quiet_) {
            held_back_ = true;
            return false;
        }
    }
    last_change_ = now;
    // This announcement also covers a held-back change whose notice was due but not yet sent, so
    // that one is dropped rather than sent twice.
    held_back_ = false;
    return true;
}

std::optional<ConfigDebounce::Clock::time_point> ConfigDebounce::pending_until() const {
    if (!held_back_ || !last_change_) {
        return std::nullopt;
    }
    return *last_change_ + quiet_;
}

bool ConfigDebounce::on_quiet(Clock::time_point now) {
    auto due = pending_until();
    if (!due || now < *due) {
        return false;
    }
    held_back_ = false;
    return true;
}

// ---- watcher ----

namespace {

using Clock = ConfigDebounce::Clock;
constexpr auto kErrorPause = std::chrono::seconds(5);
constexpr std::string_view kEvent = "config-changed";

// Sleeps, but wakes early when the thread is asked to stop.
void pause(std::chrono::seconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Nobody notifies this condition variable: the predicate stays false, so only the timeout or a
    // stop request ends the wait, and a spurious wake-up does not.
    never.wait_for(lock, stop, duration, [] { return false; });
}

bool concerns_config(const fswatch::Event& event, const std::filesystem::path& config_path,
                     const std::optional<std::filesystem::path>& target) {
    if (event.kind == fswatch::EventKind::Rescan) {
        return true;  // notices were lost: the file may have changed
    }
    const auto names = [&](const std::filesystem::path& file) {
        // `from` catches the file being renamed away, when `path` is its new name. An event on the
        // parent folder counts too, as when the folder is removed and the file with it.
        return event.path == file || event.from == file || (event.is_directory && event.path == file.parent_path());
    };
    return names(config_path) || (target && names(*target));
}

// What a linked config.json names in the end, when that is elsewhere: saves and outside
// changes happen there, not beside the link.
std::optional<std::filesystem::path> link_target(const std::filesystem::path& config_path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(config_path, error))) {
        return std::nullopt;
    }
    auto target = std::filesystem::weakly_canonical(config_path, error);
    if (error || target.parent_path() == config_path.parent_path()) {
        return std::nullopt;
    }
    return target;
}

void debounce_loop(common::ChannelReceiver<fswatch::Notification> notifications, std::shared_ptr<shell::Window> window,
                   std::filesystem::path config_path, std::optional<std::filesystem::path> target,
                   std::stop_token stop) {
    ConfigDebounce debounce;
    const auto announce = [&] { window->deliver(std::string(kEvent), "null"); };
    while (!stop.stop_requested()) {
        const auto due = debounce.pending_until();
        // The wait is worked out afresh from the due time on each turn, so unrelated notices in
        // between don't postpone a held-back one. A due time already past gives a zero wait, not a
        // negative one.
        auto received = due ? notifications.recv_for(std::max(*due - Clock::now(), Clock::duration::zero()), stop)
                            : notifications.recv(stop);
        if (std::holds_alternative<common::Closed>(received)) {
            return;
        }
        if (std::holds_alternative<common::Empty>(received)) {
            // The clock is checked again here: if the wait ended early nothing is announced, and
            // the next turn waits for the remainder.
            if (debounce.on_quiet(Clock::now())) {
                announce();
            }
            continue;
        }
        auto& notification = std::get<fswatch::Notification>(received);
        if (!notification) {
            std::fprintf(stderr, "File watcher error: %s\n", notification.error().c_str());
            pause(kErrorPause, stop);
            continue;
        }
        // The match is tested first, so changes to other files never reach the debounce and cannot
        // prolong a burst.
        if (concerns_config(*notification, config_path, target) && debounce.on_change(Clock::now())) {
            announce();
        }
    }
}

}  // namespace

ConfigFileWatcher::ConfigFileWatcher(fswatch::Watcher watcher, std::jthread thread, std::filesystem::path config_path)
    : watcher_(std::move(watcher)), thread_(std::move(thread)), config_path_(std::move(config_path)) {}

ConfigFileWatcher::~ConfigFileWatcher() {
    // Stopping the watcher releases the channel's sender; the thread then sees it closed.
    watcher_.stop();
    // The join is left to the jthread's own destructor. On a moved-from object both calls do
    // nothing.
    thread_.request_stop();
}

void ConfigFileWatcher::stop() {
    watcher_.stop();
    thread_.request_stop();
    // A repeated call finds the thread already joined and passes. Not to be called on the debounce
    // thread, which would then be joining itself.
    if (thread_.joinable()) {
        thread_.join();
    }
}

Result<ConfigFileWatcher> start_config_file_watcher_at(std::shared_ptr<shell::Window> window,
                                                       std::filesystem::path config_path) {
    const auto folder = config_path.parent_path();
    // A bare file name such as "config.json" has no parent path and ends here.
    if (folder.empty()) {
        return fail("Could not determine config directory");
    }
    // The folder, not the file: a save renames a new file over the old one, and a watch on the
    // old file would hear nothing after the first save. A missing folder is made now, so that
    // a config.json created later is still seen.
    TRY(config::ensure_folder(folder));

    auto [sender, receiver] = common::channel<fswatch::Notification>();
    fswatch::Options options;
    const auto target = link_target(config_path);
    // Runs on the fswatch worker for both names of a rename, keeping unrelated files out of the
    // channel. The folders must pass as well, or concerns_config would not hear of their removal.
    // It captures copies because it outlives this call.
    options.filter = [config_path, folder, target](const std::filesystem::path& path) {
        return path == config_path || path == folder || (target && (path == *target || path == target->parent_path()));
    };
    auto watcher = TRY(fswatch::Watcher::notify(fswatch::send_to(std::move(sender)), std::move(options)));
    TRY(watcher.watch(folder, fswatch::Recursion::NonRecursive));
    if (target) {
        TRY(watcher.watch(target->parent_path(), fswatch::Recursion::NonRecursive));
    }

    // Started only once the watches are in place, so a failure above leaves no debounce thread
    // behind; earlier notices wait in the channel. The path is copied here because the returned
    // object takes the original.
    std::jthread thread([receiver = std::move(receiver), window = std::move(window), config_path,
                         target](std::stop_token stop) mutable {
        debounce_loop(std::move(receiver), std::move(window), std::move(config_path), std::move(target), stop);
    });
    return ConfigFileWatcher(std::move(watcher), std::move(thread), std::move(config_path));
}

Result<ConfigFileWatcher> start_config_file_watcher(std::shared_ptr<shell::Window> window) {
    auto path = config::get_config_file_path();
    if (!path) {
        return fail(fmt::format("Failed to get config file path: {}", path.error()));
    }
    return start_config_file_watcher_at(std::move(window), std::move(*path));
}

void start_config_watcher_step(const shell::AppHandle& app, std::shared_ptr<shell::Window> main_window) {
    auto watcher = start_config_file_watcher(std::move(main_window));
    if (!watcher) {
        logging::app_warn("tessaroke::file_watcher", fmt::format("Failed to start config file watcher: {}", watcher.error()));
        return;
    }
    // Managed state keeps the watcher alive after this function returns; as a mere local it would
    // be destroyed here, ending the watch.
    app.manage(std::make_shared<ConfigFileWatcher>(std::move(*watcher)));
}

}  // namespace tessaroke::file_watcher
