#pragma once
// The live Gemini CLI watcher: follows the chats folders of the given projects (with "ALL",
// every project folder, those made later included), converts a session whenever its file
// changes and publishes the session event.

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

namespace tessaroke::providers::gemini::watcher {

using FileChangeEvent = common::canonical_sink::FileChangeEvent;

class GeminiWatcher {
public:
    // `projects` are project folder names under <home>/tmp; each one's chats folder is
    // watched, a missing one (or a name that is not a plain folder name) only warned about.
    // Errors: "Failed to load provider config: {e}", "Gemini Code provider is not enabled",
    // "Gemini Code home directory does not exist: {path}", "Gemini Code tmp directory does
    // not exist: {path}", or the file watcher's text.
    static Result<std::unique_ptr<GeminiWatcher>> create(const std::vector<std::string>& projects,
                                                         std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                         events::bus::EventBus event_bus);

    GeminiWatcher(const GeminiWatcher&) = delete;
    GeminiWatcher& operator=(const GeminiWatcher&) = delete;
    ~GeminiWatcher();

    // Clears the running flag and logs "🛑 Stopping Gemini Code file monitoring"; returns at once.
    void stop();
    commands::WatcherStatus get_status() const;

    // Waits until the processing thread has ended, also after the watcher is released.
    common::watcher_core::WatcherCore::FinishedWaiter finished_waiter() const;

private:
    explicit GeminiWatcher(std::unique_ptr<common::watcher_core::WatcherCore> core);

    std::unique_ptr<common::watcher_core::WatcherCore> core_;
};

}  // namespace tessaroke::providers::gemini::watcher
