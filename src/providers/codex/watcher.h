#pragma once
// The live Codex watcher: follows the sessions folder (every day folder below it, later ones
// too) and the archive (also one made later) by notifications, polls the rollouts that can be
// written to now, converts what was appended to a rollout of a selected project into its
// canonical file and publishes the session event.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "events/bus.h"
#include "providers/common/watcher_core.h"
#include "result.h"

namespace tessaroke::providers::codex::watcher {

class CodexWatcher : public common::watcher_core::ProviderWatcher {
public:
    // Loads the "codex" configuration and follows <home>/sessions recursively, polling the
    // newest day folders and the rollouts changed lately every 2 s; what the configuration selects decides which projects' sessions are recorded
    // (`project_names` is accepted and not consulted). Errors: "Failed to load provider config:
    // {e}", "Codex provider is not enabled", "Codex home directory does not exist: {path}",
    // "Codex sessions directory does not exist: {path}", or the file watcher's text.
    static Result<std::unique_ptr<CodexWatcher>> create(const std::vector<std::string>& project_names,
                                                        std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                        events::bus::EventBus event_bus);

private:
    using ProviderWatcher::ProviderWatcher;
};

}  // namespace tessaroke::providers::codex::watcher
