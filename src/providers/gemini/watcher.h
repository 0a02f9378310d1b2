#pragma once
// The live Gemini CLI watcher: follows the chats folders of the given projects (with "ALL",
// every project folder, those made later included), converts a session whenever its file
// changes and publishes the session event.

#include <memory>
#include <string>
#include <vector>

#include "events/bus.h"
#include "providers/common/watcher_core.h"
#include "result.h"

namespace tessaroke::providers::gemini::watcher {

class GeminiWatcher : public common::watcher_core::ProviderWatcher {
public:
    // `projects` are project folder names under <home>/tmp; each one's chats folder is
    // watched, a missing one (or a name that is not a plain folder name) only warned about.
    // Errors: "Failed to load provider config: {e}", "Gemini Code provider is not enabled",
    // "Gemini Code home directory does not exist: {path}", "Gemini Code tmp directory does
    // not exist: {path}", or the file watcher's text.
    static Result<std::unique_ptr<GeminiWatcher>> create(const std::vector<std::string>& projects,
                                                         std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                         events::bus::EventBus event_bus);

private:
    using ProviderWatcher::ProviderWatcher;
};

}  // namespace tessaroke::providers::gemini::watcher
