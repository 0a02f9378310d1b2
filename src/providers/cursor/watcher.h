#pragma once
// The live Cursor watcher: notifications on Cursor's chats folder catch a chat's commits (its
// store.db-wal, or store.db at a checkpoint), and a poll every 5 s checks the chats recorded in
// the last hour for changes that came without one. A changed chat is converted whole and, when
// its canonical text differs from the cache, rewritten and announced.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/app_state.h"
#include "events/bus.h"
#include "providers/common/watcher_core.h"
#include "result.h"

namespace tessaroke::providers::cursor::watcher {

using commands::CursorWatcherStatus;

class CursorWatcher : public common::watcher_core::ProviderWatcher {
public:
    // Loads the "cursor" configuration (it must be enabled), watches the chats folder, converts
    // and announces every existing chat of the selected projects, then starts the processing
    // thread. `project_names` is accepted and not consulted. Errors: "Failed to load provider
    // config: {e}", "Cursor provider is not enabled", "Cursor chats directory not found: {path}",
    // or the file watcher's text.
    static Result<std::unique_ptr<CursorWatcher>> create(const std::vector<std::string>& project_names,
                                                         std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                         events::bus::EventBus event_bus);

    // The running flag and the number of sessions the poll looks at now (0 when the query fails).
    CursorWatcherStatus get_status() const;

private:
    using ProviderWatcher::ProviderWatcher;
};

// What the processing loop writes to the application log under the watcher's target: its stop
// and "Filesystem watch error: {e}" / "Filesystem watch channel disconnected".
common::watcher_core::Texts loop_texts();

// The sessions the poll looks at: Cursor rows written in the hour before `now_millis`, newest
// first, at most 50, as (session id, canonical file path).
Result<std::vector<std::pair<std::string, std::string>>> query_active_sessions(std::int64_t now_millis);

}  // namespace tessaroke::providers::cursor::watcher
