/*
 * Ties each watcher kind to its id and display name, writes watcher statuses as JSON and builds
 * the state that the commands share. One constant table serves both directions: a kind indexes it
 * directly, while an id is searched for. The shared state is filled by the caller's start function
 * first and handed to the app afterwards.
 */
#include "commands/app_state.h"

#include <array>
#include <utility>

namespace tessaroke::commands {
namespace {

struct KindNames {
    WatcherKind kind;
    std::string_view provider_id;
    std::string_view display_name;
};

// Row order must match the numeric values of WatcherKind, because lookups by kind use the value as
// the index. Swapping two rows would give both kinds the other's names, and a new kind needs a row
// at its own position and a larger size.
constexpr std::array<KindNames, 6> kKinds{{
    {WatcherKind::Claude, "claude-code", "Claude Code"},
    {WatcherKind::Copilot, "github-copilot", "GitHub Copilot"},
    {WatcherKind::OpenCode, "opencode", "OpenCode"},
    {WatcherKind::Codex, "codex", "Codex"},
    {WatcherKind::Gemini, "gemini-code", "Gemini Code"},
    {WatcherKind::Cursor, "cursor", "Cursor"},
}};

// There is no range check: the value must be below 6.
const KindNames& names_of(WatcherKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view provider_id(WatcherKind kind) { return names_of(kind).provider_id; }
std::string_view display_name(WatcherKind kind) { return names_of(kind).display_name; }

// The match is exact, including case: "cursor" finds its kind, but "Cursor", which is the display
// name, gives nothing.
std::optional<WatcherKind> watcher_kind_of(std::string_view id) {
    for (const auto& names : kKinds) {
        if (names.provider_id == id) {
            return names.kind;
        }
    }
    return std::nullopt;
}

// The ordered JSON type keeps the keys in the order they are assigned here.
nlohmann::ordered_json to_json(const WatcherStatus& status) {
    nlohmann::ordered_json json;
    json["is_running"] = status.is_running;
    json["pending_uploads"] = status.pending_uploads;
    json["processing_uploads"] = status.processing_uploads;
    json["failed_uploads"] = status.failed_uploads;
    return json;
}

nlohmann::ordered_json to_json(const CursorWatcherStatus& status) {
    nlohmann::ordered_json json;
    json["is_running"] = status.is_running;
    json["active_sessions"] = status.active_sessions;
    return json;
}

std::shared_ptr<AppState> register_app_state(const shell::AppHandle& app,
                                             std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                             events::bus::EventBus event_bus,
                                             const std::function<void(AppState&)>& start_watchers) {
    // The upload queue and the event bus are moved in, while the watcher registry starts out new
    // and empty.
    auto state = std::make_shared<AppState>(
        AppState{std::make_shared<WatcherRegistry>(), std::move(upload_queue), std::move(event_bus)});
    // Before registering: no command can reach the registry while it is being filled.
    if (start_watchers) {
        start_watchers(*state);
    }
    // The app and the caller share one object, so a change made through either pointer is seen
    // through both.
    app.manage(state);
    return state;
}

}  // namespace tessaroke::commands
