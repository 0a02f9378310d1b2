#pragma once
// The live Claude Code watcher: follows the chosen project folders, converts a transcript into
// its canonical file whenever it changes and publishes the session event.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "events/bus.h"
#include "providers/common/watcher_core.h"
#include "result.h"

namespace tessaroke::providers::claude::watcher {

class ClaudeWatcher : public common::watcher_core::ProviderWatcher {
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

private:
    using ProviderWatcher::ProviderWatcher;
};

}  // namespace tessaroke::providers::claude::watcher
