#pragma once
// Tells the front end ("config-changed", payload null) when config.json is created, changed
// or removed behind its back.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "fswatch/fswatch.h"
#include "result.h"
#include "shell/app.h"

namespace tessaroke::file_watcher {

// The first change of a burst is announced at once; further changes less than `quiet` after
// the previous one are held back, and one more notice follows once the file has been quiet
// for `quiet`, so the state after the burst is always announced.
class ConfigDebounce {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConfigDebounce(Clock::duration quiet = std::chrono::milliseconds(500));

    // A matching change at `now`; true when it is announced at once.
    bool on_change(Clock::time_point now);
    // When a held-back change is waiting for its notice: the time it falls due.
    std::optional<Clock::time_point> pending_until() const;
    // Called at `now` once pending_until has passed; true when the held-back notice goes out.
    bool on_quiet(Clock::time_point now);

private:
    Clock::duration quiet_;
    std::optional<Clock::time_point> last_change_;
    bool held_back_ = false;
};

class ConfigFileWatcher {
public:
    ConfigFileWatcher(fswatch::Watcher watcher, std::jthread thread, std::filesystem::path config_path);
    ConfigFileWatcher(ConfigFileWatcher&&) noexcept = default;
    ConfigFileWatcher& operator=(ConfigFileWatcher&&) noexcept = default;
    ~ConfigFileWatcher();  // stops the watcher, which ends the debounce thread

    // Stops the watcher and waits for its thread; at exit, before the process is torn down.
    void stop();

    const std::filesystem::path& config_path() const { return config_path_; }

private:
    fswatch::Watcher watcher_;
    std::jthread thread_;
    std::filesystem::path config_path_;
};

// Watches the data folder (not the file: a save renames a new file over it) for config.json and
// sends "config-changed" to `window`.
Result<ConfigFileWatcher> start_config_file_watcher(std::shared_ptr<shell::Window> window);
// The same for a configuration file at `config_path`; its folder is created (0700) when missing.
Result<ConfigFileWatcher> start_config_file_watcher_at(std::shared_ptr<shell::Window> window,
                                                       std::filesystem::path config_path);

// The configuration-file watcher step of the set-up hook: starts the watcher on the main window
// and registers it as managed state; a failure is logged as a warning and set-up goes on.
void start_config_watcher_step(const shell::AppHandle& app, std::shared_ptr<shell::Window> main_window);

}  // namespace tessaroke::file_watcher
