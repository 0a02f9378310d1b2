#pragma once
// The live Claude Code watcher: follows the chosen project folders, converts a transcript into
// its canonical file whenever it changes and publishes the session event.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "events/bus.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/watcher_core.h"
#include "result.h"

namespace tessaroke::upload_queue {
class UploadQueue;
}

namespace tessaroke::providers::claude::watcher {

using FileChangeEvent = common::canonical_sink::FileChangeEvent;

class ClaudeWatcher {
public:
    // Loads the "claude-code" configuration and follows what it selects ("ALL": the whole
    // projects folder, project folders made later included, and the folder itself once it is
    // made when it does not exist yet; otherwise the selected folders that exist). `project_names` is accepted and not consulted. On success the processing thread
    // runs and the watcher is running. Errors: "Failed to load provider config: {e}", "Claude
    // Code provider is not enabled", "Claude Code home directory does not exist: {path}",
    // "Claude Code projects directory does not exist: {path}", "Failed to read projects
    // directory: {e}", "No valid projects selected for watching", or the file watcher's text.
    static Result<std::unique_ptr<ClaudeWatcher>> create(const std::vector<std::string>& project_names,
                                                         std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                         events::bus::EventBus event_bus);

    // The folder names in the projects folder (links to folders count, hidden ones too), in
    // listing order; "Failed to read projects directory: {e}".
    static Result<std::vector<std::string>> discover_all_projects(const std::filesystem::path& projects_dir);

    ClaudeWatcher(const ClaudeWatcher&) = delete;
    ClaudeWatcher& operator=(const ClaudeWatcher&) = delete;
    ~ClaudeWatcher();

    // Clears the running flag and logs "🛑 Stopping Claude Code file monitoring"; returns at once.
    void stop();
    commands::WatcherStatus get_status() const;

    // Waits until the processing thread has ended, also after the watcher is released.
    common::watcher_core::WatcherCore::FinishedWaiter finished_waiter() const;

private:
    explicit ClaudeWatcher(std::unique_ptr<common::watcher_core::WatcherCore> core);

    std::unique_ptr<common::watcher_core::WatcherCore> core_;
};

}  // namespace tessaroke::providers::claude::watcher
