#include "commands/watchers.h"

#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "config/provider_config.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "providers/claude/watcher.h"
#include "providers/gemini/watcher.h"
#include "providers/providers.h"
#include "providers/unavailable.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::commands {
namespace {

constexpr std::string_view kTarget = "tessaroke::commands::watchers";

bool path_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

// The account configuration for the uploads; a failure leaves the queue's configuration as it was.
Result<void> hand_config_to_queue(const AppState& state) {
    auto config = TRY(config::load_config());
    if (state.upload_queue) {
        state.upload_queue->set_config(std::move(config));
    }
    return {};
}

// Inserts under the provider id; a replaced watcher is released, and so stopped, under the lock.
void register_watcher(AppState& state, WatcherKind kind, Watcher watcher,
                      const std::function<void()>& while_locked = {}) {
    state.watchers->with_lock([&](WatcherRegistry::Map& map) {
        map.insert_or_assign(std::string(provider_id(kind)), std::move(watcher));
        if (while_locked) {
            while_locked();
        }
    });
}

// How start-up reaches one provider's watcher. The other providers join this table as they land.
struct AutoStart {
    WatcherKind kind;
    bool check_folder;  // the configured home folder must exist
    std::function<Result<std::vector<config::ProjectInfo>>(const config::ProviderConfig&)> scan;
    std::function<Result<Watcher>(const std::vector<std::string>&, const AppState&)> create;
    bool watch_paths = false;  // "ALL" watches the projects' `path` values, not their names
};

const std::vector<AutoStart>& auto_starts() {
    static const std::vector<AutoStart> table{
        {WatcherKind::Claude, true,
         [](const config::ProviderConfig& config) { return providers::scan_projects("claude-code", config.home_directory); },
         [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
             auto watcher =
                 TRY(providers::claude::watcher::ClaudeWatcher::create(projects, state.upload_queue, state.event_bus));
             return Watcher::of(WatcherKind::Claude, std::move(watcher));
         }},
        {WatcherKind::Gemini, false,
         [](const config::ProviderConfig& config) { return providers::scan_projects("gemini-code", config.home_directory); },
         [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
             auto watcher =
                 TRY(providers::gemini::watcher::GeminiWatcher::create(projects, state.upload_queue, state.event_bus));
             return Watcher::of(WatcherKind::Gemini, std::move(watcher));
         },
         true},
    };
    return table;
}

void auto_start(AppState& state, const AutoStart& entry) {
    const std::string id(provider_id(entry.kind));
    const std::string name(display_name(entry.kind));
    auto config = config::load_provider_config(id);
    if (!config || !config->enabled) {
        return;
    }
    if (entry.check_folder && !path_exists(paths::expand_tilde(config->home_directory))) {
        logging::app_error(kTarget, "Cannot start watcher: directory does not exist",
                           {{"provider", id}, {"directory", config->home_directory}});
        return;
    }
    auto projects = entry.scan(*config);
    if (!projects) {
        logging::app_error(kTarget, fmt::format("Failed to scan {} projects", name), {{"error", projects.error()}});
        return;
    }
    std::vector<std::string> watch_list;
    if (config->project_selection == "ALL") {
        for (const auto& project : *projects) {
            watch_list.push_back(entry.watch_paths ? project.path : project.name);
        }
    } else {
        watch_list = config->selected_projects;
    }
    // "ALL" with no project yet still starts: the watcher follows the projects made later.
    if (watch_list.empty() && config->project_selection != "ALL") {
        return;
    }
    auto watcher = entry.create(watch_list, state);
    if (!watcher) {
        logging::app_error(kTarget, fmt::format("Failed to start {} watcher", name), {{"error", watcher.error()}});
        return;
    }
    register_watcher(state, entry.kind, std::move(*watcher), [&] {
        logging::app_info(kTarget, fmt::format("{} watcher started automatically", name));
    });
}

}  // namespace

void start_enabled_watchers(AppState& state) {
    if (auto handed = hand_config_to_queue(state)) {
        logging::app_info(kTarget, "Configuration loaded and set for upload queue");
    } else {
        logging::app_error(kTarget, "Failed to load configuration for upload queue");
    }
    for (const auto& entry : auto_starts()) {
        auto_start(state, entry);
    }
}

CommandResult start_claude_watcher(const Call& call) {
    const auto projects = TRY(call.text_list("projects"));
    const auto state = TRY(call.state<AppState>());
    auto config = config::load_provider_config("claude-code");
    if (!config) {
        return fail(fmt::format("Failed to load provider config: {}", config.error()));
    }
    if (!path_exists(paths::expand_tilde(config->home_directory))) {
        return fail(fmt::format("Cannot start watcher: directory '{}' does not exist. Please install Claude Code or "
                                "configure a valid directory.",
                                config->home_directory));
    }
    static_cast<void>(hand_config_to_queue(*state));
    auto watcher = providers::claude::watcher::ClaudeWatcher::create(projects, state->upload_queue, state->event_bus);
    if (!watcher) {
        return fail(fmt::format("Failed to create Claude watcher: {}", watcher.error()));
    }
    register_watcher(*state, WatcherKind::Claude, Watcher::of(WatcherKind::Claude, std::move(*watcher)));
    return nlohmann::ordered_json();
}

CommandResult stop_claude_watcher(const Call& call) {
    const auto state = TRY(call.state<AppState>());
    state->watchers->with_lock([](WatcherRegistry::Map& map) {
        auto entry = map.extract(std::string(provider_id(WatcherKind::Claude)));
        if (!entry.empty()) {
            // Stopped here, then stopped once more as it is released with the lock still held.
            entry.mapped().stop();
        }
    });
    return nlohmann::ordered_json();
}

CommandResult get_claude_watcher_status(const Call& call) {
    const auto state = TRY(call.state<AppState>());
    const WatcherStatus status = state->watchers->with_lock([](WatcherRegistry::Map& map) {
        const auto found = map.find(std::string(provider_id(WatcherKind::Claude)));
        if (found == map.end() || found->second.kind() != WatcherKind::Claude) {
            return WatcherStatus{};
        }
        return found->second.get_status();
    });
    return to_json(status);
}

namespace {

// Start for a provider whose configured home folder must exist: the watcher made by `create`
// replaces the registered one.
template <typename W>
CommandResult start_home_watcher(const Call& call, WatcherKind kind, std::string_view install_name,
                                 std::string_view create_error) {
    const auto projects = TRY(call.text_list("projects"));
    const auto state = TRY(call.state<AppState>());
    auto config = config::load_provider_config(provider_id(kind));
    if (!config) {
        return fail(fmt::format("Failed to load provider config: {}", config.error()));
    }
    if (!path_exists(paths::expand_tilde(config->home_directory))) {
        return fail(fmt::format("Cannot start watcher: directory '{}' does not exist. Please install {} or "
                                "configure a valid directory.",
                                config->home_directory, install_name));
    }
    static_cast<void>(hand_config_to_queue(*state));
    auto watcher = W::create(projects, state->upload_queue, state->event_bus);
    if (!watcher) {
        return fail(fmt::format("{}: {}", create_error, watcher.error()));
    }
    register_watcher(*state, kind, Watcher::of(kind, std::move(*watcher)));
    return nlohmann::ordered_json();
}

CommandResult stop_registered_watcher(const Call& call, WatcherKind kind) {
    const auto state = TRY(call.state<AppState>());
    state->watchers->with_lock([kind](WatcherRegistry::Map& map) {
        auto entry = map.extract(std::string(provider_id(kind)));
        if (!entry.empty()) {
            entry.mapped().stop();
        }
    });
    return nlohmann::ordered_json();
}

CommandResult registered_watcher_status(const Call& call, WatcherKind kind) {
    const auto state = TRY(call.state<AppState>());
    const WatcherStatus status = state->watchers->with_lock([kind](WatcherRegistry::Map& map) {
        const auto found = map.find(std::string(provider_id(kind)));
        if (found == map.end() || found->second.kind() != kind) {
            return WatcherStatus{};
        }
        return found->second.get_status();
    });
    return to_json(status);
}

}  // namespace

CommandResult start_gemini_watcher(const Call& call) {
    return start_home_watcher<providers::gemini::watcher::GeminiWatcher>(call, WatcherKind::Gemini, "Gemini Code",
                                                                        "Failed to create Gemini watcher");
}

CommandResult stop_gemini_watcher(const Call& call) { return stop_registered_watcher(call, WatcherKind::Gemini); }

CommandResult get_gemini_watcher_status(const Call& call) {
    return registered_watcher_status(call, WatcherKind::Gemini);
}

template <WatcherKind kind>
CommandResult start_unavailable_watcher(const Call& call) {
    // A malformed argument is refused first, as for a provider that is built in.
    TRY(call.text_list("projects"));
    return fail(providers::unrouted_provider_error(provider_id(kind)));
}

template <WatcherKind kind>
CommandResult stop_unavailable_watcher(const Call&) {
    return fail(providers::unrouted_provider_error(provider_id(kind)));
}

template <WatcherKind kind>
CommandResult get_unavailable_watcher_status(const Call&) {
    // Nothing can be registered for such a provider: its status is always the idle one.
    if constexpr (kind == WatcherKind::Cursor) {
        nlohmann::ordered_json idle;
        idle["is_running"] = false;
        idle["active_sessions"] = 0;
        return idle;
    } else {
        return to_json(WatcherStatus{});
    }
}

#define TESSAROKE_UNAVAILABLE_WATCHER(kind)                                  \
    template CommandResult start_unavailable_watcher<kind>(const Call&);     \
    template CommandResult stop_unavailable_watcher<kind>(const Call&);      \
    template CommandResult get_unavailable_watcher_status<kind>(const Call&);
TESSAROKE_UNAVAILABLE_WATCHER(WatcherKind::Codex)
TESSAROKE_UNAVAILABLE_WATCHER(WatcherKind::Copilot)
TESSAROKE_UNAVAILABLE_WATCHER(WatcherKind::Cursor)
TESSAROKE_UNAVAILABLE_WATCHER(WatcherKind::OpenCode)
#undef TESSAROKE_UNAVAILABLE_WATCHER

}  // namespace tessaroke::commands
