#pragma once
// The live GitHub Copilot CLI watcher: follows `<home>/session-state` (session folders made
// later included), converts an event log into its canonical file whenever it changes and
// publishes the session event.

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

namespace tessaroke::providers::copilot::watcher {

using FileChangeEvent = common::canonical_sink::FileChangeEvent;

class CopilotWatcher {
public:
    // Loads the "github-copilot" configuration; `projects` is accepted and not consulted.
    // Errors: "Failed to load provider config: {e}", "GitHub Copilot provider is not enabled",
    // "GitHub Copilot home directory does not exist: {path}", "GitHub Copilot session
    // directory does not exist: {path}", or the file watcher's text.
    static Result<std::unique_ptr<CopilotWatcher>> create(const std::vector<std::string>& projects,
                                                          std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                          events::bus::EventBus event_bus);

    CopilotWatcher(const CopilotWatcher&) = delete;
    CopilotWatcher& operator=(const CopilotWatcher&) = delete;
    ~CopilotWatcher();

    // Clears the running flag and logs "🛑 Stopping GitHub Copilot file monitoring".
    void stop();
    commands::WatcherStatus get_status() const;
    common::watcher_core::WatcherCore::FinishedWaiter finished_waiter() const;

private:
    explicit CopilotWatcher(std::unique_ptr<common::watcher_core::WatcherCore> core);

    std::unique_ptr<common::watcher_core::WatcherCore> core_;
};

}  // namespace tessaroke::providers::copilot::watcher
