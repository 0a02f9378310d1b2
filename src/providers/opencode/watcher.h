#pragma once
// The live OpenCode watcher: follows the database files (or, without a database, the JSON
// tree), maps each change to its session, and once a session has been quiet for the quiet
// time (or, written without a pause, at most every max wait) rebuilds it, rewrites its
// canonical file and publishes the session event.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "events/bus.h"
#include "providers/common/watcher_core.h"
#include "providers/opencode/parser.h"
#include "result.h"

namespace tessaroke::providers::opencode::watcher {

// What one change maps to.
struct SessionChangeEvent {
    std::string session_id;
    std::string project_id;
    std::vector<std::filesystem::path> paths;
};

// The clock and quiet time of the processor; tests shorten them. A session is rebuilt once it
// has been quiet for `quiet`, or once `max_wait` has passed since its first change not yet
// rebuilt, so that a session written without a pause (a streamed reply) is still shown.
struct Timing {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::milliseconds quiet{2000};
    std::chrono::milliseconds max_wait{2000};
};

class OpenCodeWatcher : public common::watcher_core::ProviderWatcher {
public:
    // Loads the "opencode" configuration and follows what it selects ("ALL": every project,
    // later ones included; otherwise the selected project names that exist). `project_names`
    // is accepted and not consulted. Errors: "Failed to load provider config: {e}", "OpenCode
    // provider is not enabled", "OpenCode home directory does not exist: {path}", "OpenCode
    // storage directory does not exist: {path}", "No valid projects selected for watching",
    // "Failed to discover projects: {e}", or the file watcher's text.
    static Result<std::unique_ptr<OpenCodeWatcher>> create(const std::vector<std::string>& project_names,
                                                           std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                           events::bus::EventBus event_bus, Timing timing = {});

    // The project names of the store, in reader order, repeats kept: a git project's worktree
    // name, and for sessions outside git the name of each one's folder.
    static Result<std::vector<std::string>> discover_all_projects(const parser::OpenCodeParser& reader);

private:
    using ProviderWatcher::ProviderWatcher;
};

}  // namespace tessaroke::providers::opencode::watcher
