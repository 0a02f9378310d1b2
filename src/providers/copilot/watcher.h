#pragma once
// The live GitHub Copilot CLI watcher: follows `<home>/session-state` (session folders made
// later included), converts an event log into its canonical file whenever it changes and
// publishes the session event.

#include <memory>
#include <string>
#include <vector>

#include "events/bus.h"
#include "providers/common/watcher_core.h"
#include "result.h"

namespace tessaroke::providers::copilot::watcher {

class CopilotWatcher : public common::watcher_core::ProviderWatcher {
public:
    // Loads the "github-copilot" configuration; `projects` is accepted and not consulted.
    // Errors: "Failed to load provider config: {e}", "GitHub Copilot provider is not enabled",
    // "GitHub Copilot home directory does not exist: {path}", "GitHub Copilot session
    // directory does not exist: {path}", or the file watcher's text.
    static Result<std::unique_ptr<CopilotWatcher>> create(const std::vector<std::string>& projects,
                                                          std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                          events::bus::EventBus event_bus);

private:
    using ProviderWatcher::ProviderWatcher;
};

}  // namespace tessaroke::providers::copilot::watcher
