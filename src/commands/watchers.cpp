/*
 * Starts, replaces, stops and reports on the watchers that follow each provider's session files.
 * Start-up and saved settings go through a table with one row per provider, while the start
 * commands bring their own project list. When a provider's folder is missing, a FolderWait is
 * registered in the watcher's place and swaps itself for the real watcher once one can be made.
 * The registry holds one entry per provider id and has its own lock; a second mutex keeps saves
 * and waits from changing watchers at the same time and, where both are held, is taken first.
 */
#include "commands/watchers.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "config/provider_config.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "providers/claude/watcher.h"
#include "providers/copilot/utils.h"
#include "providers/copilot/watcher.h"
#include "providers/codex/watcher.h"
#include "providers/opencode/scan_projects.h"
#include "providers/opencode/watcher.h"
#include "providers/cursor/discovery.h"
#include "providers/cursor/watcher.h"
#include "providers/gemini/watcher.h"
#include "providers/common/db_helpers.h"
#include "providers/providers.h"
#include "providers/session_scanner.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::commands {
namespace {

constexpr std::string_view kTarget = "tessaroke::commands::watchers";

bool path_exists(const std::string& path) {
    std::error_code error;
    // The error_code overload does not throw. A path that cannot be examined, for instance for
    // lack of permission, counts as missing.
    return std::filesystem::exists(path, error) && !error;
}

// The account configuration for the uploads; a failure leaves the queue's configuration as it was.
Result<void> hand_config_to_queue(const AppState& state) {
    // Loaded before the queue is looked at, so a configuration that cannot be read is reported
    // even when there is no queue to give it to.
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
        // One key per provider means a new watcher takes the place of the old one or of a folder
        // wait. The callback runs after the insertion under the same lock, so its log line is
        // written before another thread can replace or remove the entry.
        map.insert_or_assign(std::string(provider_id(kind)), std::move(watcher));
        if (while_locked) {
            while_locked();
        }
    });
}

// One change of a provider's watcher at a time (a save, or a wait whose folder appeared), so the
// watcher left registered is the one of the settings saved last.
std::mutex& changing_watchers() {
    // Where this mutex and the registry's lock are both needed, this one is taken first. Taking
    // them in the other order elsewhere could deadlock with a save or a folder wait.
    static std::mutex changing;
    return changing;
}

// What the tool wrote before its watcher started watching: recorded as a rescan records it.
void record_present_sessions(WatcherKind kind) {
    const std::string id(provider_id(kind));
    auto config = config::load_provider_config(id);
    if (!config) {
        return;
    }
    // An empty optional means no filter. With any selection other than "ALL" the chosen projects
    // are passed, even when that list is empty.
    std::optional<std::vector<std::string>> filter;
    if (config->project_selection != "ALL") {
        filter = config->selected_projects;
    }
    auto sessions = providers::session_scanner::scan_all_sessions_filtered(id, config->home_directory, filter);
    if (!sessions) {
        logging::app_warn(kTarget, "Failed to scan sessions", {{"provider", id}, {"error", sessions.error()}});
        return;
    }
    // The progress callback does nothing, since nobody follows this run. A session that cannot be
    // inserted is logged through the second callback.
    providers::common::db_helpers::record_historical_sessions(
        id, *sessions, [](std::uint64_t) {},
        [&](const providers::common::session_info::SessionInfo& session, const std::string& error) {
            logging::app_warn(kTarget, "Failed to insert session",
                              {{"provider", id}, {"session", session.session_id}, {"error", error}});
        });
}

// How start-up reaches one provider's watcher. The other providers join this table as they land.
struct AutoStart {
    WatcherKind kind;
    // Decides what an empty folder name means in auto_start: with true it is an error and nothing
    // starts, with false the start goes ahead. A folder that has a name but does not exist leads
    // to a wait in both cases.
    bool check_folder;  // the configured home folder must exist
    // Called for every start from this table, even when the settings name their projects, so a
    // failed scan keeps the watcher from being made.
    std::function<Result<std::vector<config::ProjectInfo>>(const config::ProviderConfig&)> scan;
    std::function<Result<Watcher>(const std::vector<std::string>&, const AppState&)> create;
    // A provider whose folder is fixed rather than configured: it must exist.
    std::function<std::string()> fixed_folder;
    bool watch_paths = false;  // "ALL" watches the projects' `path` values, not their names
};

const std::vector<AutoStart>& auto_starts() {
    // Built on first use and never changed afterwards. Folder waits keep references to its rows
    // and auto_start_of hands out pointers to them, so the rows must not move.
    static const std::vector<AutoStart> table{
        {WatcherKind::Claude, true,
         [](const config::ProviderConfig& config) { return providers::scan_projects("claude-code", config.home_directory); },
         [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
             // A failed create leaves the lambda here as its result. The return type is written
             // out because the lambda can return either that failure or a Watcher.
             auto watcher =
                 TRY(providers::claude::watcher::ClaudeWatcher::create(projects, state.upload_queue, state.event_bus));
             return Watcher::of(WatcherKind::Claude, std::move(watcher));
         }},
        {WatcherKind::OpenCode, true,
         [](const config::ProviderConfig& config) { return providers::opencode::scan_projects(config.home_directory); },
         [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
             auto watcher = TRY(
                 providers::opencode::watcher::OpenCodeWatcher::create(projects, state.upload_queue, state.event_bus));
             return Watcher::of(WatcherKind::OpenCode, std::move(watcher));
         }},
        {WatcherKind::Codex, false,
         [](const config::ProviderConfig& config) { return providers::scan_projects("codex", config.home_directory); },
         [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
             auto watcher =
                 TRY(providers::codex::watcher::CodexWatcher::create(projects, state.upload_queue, state.event_bus));
             return Watcher::of(WatcherKind::Codex, std::move(watcher));
         }},
        {WatcherKind::Copilot, false,
         [](const config::ProviderConfig& config) { return providers::copilot::utils::scan_projects(config.home_directory); },
         [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
             auto watcher =
                 TRY(providers::copilot::watcher::CopilotWatcher::create(projects, state.upload_queue, state.event_bus));
             return Watcher::of(WatcherKind::Copilot, std::move(watcher));
         }},
        {WatcherKind::Cursor, false,
         [](const config::ProviderConfig&) { return providers::cursor::scan_projects(); },
         [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
             // The configured home folder plays no part in this row: the scan ignores its
             // argument, and the last member names the chats folder to check instead.
             auto watcher =
                 TRY(providers::cursor::watcher::CursorWatcher::create(projects, state.upload_queue, state.event_bus));
             return Watcher::of(WatcherKind::Cursor, std::move(watcher));
         },
         [] { return providers::cursor::chats_dir().string(); }},
        {WatcherKind::Gemini, false,
         [](const config::ProviderConfig& config) { return providers::scan_projects("gemini-code", config.home_directory); },
         [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
             auto watcher =
                 TRY(providers::gemini::watcher::GeminiWatcher::create(projects, state.upload_queue, state.event_bus));
             // The empty braces that follow leave fixed_folder unset, so the configured home
             // folder is used, and the final true makes "ALL" hand over project paths.
             return Watcher::of(WatcherKind::Gemini, std::move(watcher));
         },
         {},
         true},
    };
    return table;
}

// The folder a provider's watcher needs before it can start: Cursor's chats folder, else the
// configured home folder ("~" expanded).
std::string needed_folder(const AutoStart& entry, const config::ProviderConfig& config) {
    // An empty std::function tests false, which is how rows without a fixed folder fall through to
    // the configured one.
    return entry.fixed_folder ? entry.fixed_folder() : paths::expand_tilde(config.home_directory);
}

// The watcher start-up makes from `config`: none when there is nothing to watch, or when it
// fails, which is logged unless `quiet`.
std::optional<Watcher> make_watcher(const AppState& state, const AutoStart& entry, const config::ProviderConfig& config,
                                    bool quiet = false) {
    const std::string name(display_name(entry.kind));
    auto projects = entry.scan(config);
    if (!projects) {
        if (!quiet) {
            logging::app_error(kTarget, fmt::format("Failed to scan {} projects", name), {{"error", projects.error()}});
        }
        return std::nullopt;
    }
    // For "ALL" with two projects named a and b the list is a, b, or their two paths when
    // watch_paths is set. Otherwise the saved selection is taken as it stands, without comparing
    // it with the scan's result.
    std::vector<std::string> watch_list;
    if (config.project_selection == "ALL") {
        for (const auto& project : *projects) {
            watch_list.push_back(entry.watch_paths ? project.path : project.name);
        }
    } else {
        watch_list = config.selected_projects;
    }
    // "ALL" with no project yet still starts: the watcher follows the projects made later.
    if (watch_list.empty() && config.project_selection != "ALL") {
        // Nothing was selected, which is a valid setting and not an error, so this return logs
        // nothing.
        return std::nullopt;
    }
    auto watcher = entry.create(watch_list, state);
    if (!watcher) {
        if (!quiet) {
            logging::app_error(kTarget, fmt::format("Failed to start {} watcher", name), {{"error", watcher.error()}});
        }
        return std::nullopt;
    }
    // Moves the watcher out of the Result, so ownership passes to the caller.
    return std::move(*watcher);
}

// Registers a wait for `folder` that starts the provider's watcher once the folder is there.
void wait_for_folder(AppState& state, WatcherKind kind, const std::string& folder, const std::string& shown,
                     FolderWait::Start start) {
    // `folder` is the expanded path that is watched; `shown` is the text for the log, which for a
    // configured folder is the setting as the user wrote it, such as one starting with "~".
    const std::string id(provider_id(kind));
    logging::app_warn(kTarget, "Cannot start watcher: directory does not exist",
                      {{"provider", id}, {"directory", shown}});
    auto wait = FolderWait::create(state, kind, folder, std::move(start));
    if (!wait) {
        logging::app_error(kTarget, fmt::format("Failed to start {} watcher", display_name(kind)),
                           {{"error", wait.error()}});
        return;
    }
    // The wait takes the provider's own key. Stopping the provider therefore ends the wait too,
    // and registering a real watcher replaces it.
    register_watcher(state, kind, Watcher::of(kind, std::move(*wait)), [&] {
        logging::app_info(kTarget, fmt::format("{} watcher waits for its folder to be created", display_name(kind)),
                          {{"directory", folder}});
    });
}

void auto_start(AppState& state, const AutoStart& entry) {
    const std::string id(provider_id(entry.kind));
    const std::string name(display_name(entry.kind));
    auto config = config::load_provider_config(id);
    // A provider that is switched off, or whose settings cannot be read, is passed over without a
    // log line.
    if (!config || !config->enabled) {
        return;
    }
    const std::string folder = needed_folder(entry, *config);
    if (entry.check_folder && folder.empty()) {
        logging::app_error(kTarget, "Cannot start watcher: directory does not exist",
                           {{"provider", id}, {"directory", config->home_directory}});
        return;
    }
    // An empty name gets this far only where check_folder is false. It cannot be waited for, so
    // the start is tried at once.
    if (!folder.empty() && !path_exists(folder)) {
        // The row is captured by reference because the table outlives the wait, but the settings
        // are copied since `config` ends with this function. The final true keeps failures quiet:
        // the wait tries again on each change, and each try would otherwise log an error.
        wait_for_folder(state, entry.kind, folder, entry.fixed_folder ? folder : config->home_directory,
                        [&entry, config = *config](const AppState& now) -> std::optional<Watcher> {
                            return make_watcher(now, entry, config, true);
                        });
        return;
    }
    auto watcher = make_watcher(state, entry, *config);
    if (!watcher) {
        // make_watcher has already logged any failure, so there is nothing to add here.
        return;
    }
    register_watcher(state, entry.kind, std::move(*watcher), [&] {
        logging::app_info(kTarget, fmt::format("{} watcher started automatically", name));
    });
}

}  // namespace

namespace {

// Null means the kind has no row in the table, and callers must be ready for that unless they know
// the row exists.
const AutoStart* auto_start_of(WatcherKind kind) {
    for (const auto& entry : auto_starts()) {
        if (entry.kind == kind) {
            return &entry;
        }
    }
    return nullptr;
}

void remove_watcher(AppState& state, WatcherKind kind) {
    state.watchers->with_lock([kind](WatcherRegistry::Map& map) {
        // extract takes the entry out of the map without destroying it, and gives an empty node
        // when the provider has none, so removing an absent watcher is harmless. The node is
        // released at the end of this lambda.
        auto entry = map.extract(std::string(provider_id(kind)));
        if (!entry.empty()) {
            // Stopped here, then stopped once more as it is released with the lock still held.
            entry.mapped().stop();
        }
    });
}

// True when a restart is needed. A provider that was off counts as different whatever else is
// equal, so switching it on starts it. The selected lists are compared in order, so the same
// projects in another order also cause a restart.
bool watches_differently(const config::ProviderConfig& before, const config::ProviderConfig& after) {
    return !before.enabled || before.home_directory != after.home_directory ||
           before.project_selection != after.project_selection || before.selected_projects != after.selected_projects;
}

}  // namespace

Result<void> save_provider_settings(AppState* state, std::string_view provider_id, const config::ProviderConfig& config) {
    // Held from reading the old settings to registering the new watcher. A second save or a folder
    // wait cannot slip in between and leave a watcher for older settings.
    const std::lock_guard lock(changing_watchers());
    // Unreadable settings count as off: whatever is saved now is then a switch-on.
    const config::ProviderConfig before = config::load_provider_config(provider_id).value_or(config::ProviderConfig{});
    // Must come after the old settings are read, or there would be nothing to compare with, and
    // before auto_start, which loads the settings again from where they are stored. If saving
    // fails, the running watcher is left alone.
    TRY(config::save_provider_config(provider_id, config));
    const auto kind = watcher_kind_of(provider_id);
    // Without application state, or for an id that has no watcher kind, saving the settings is all
    // there is to do.
    if (!state || !kind) {
        return {};
    }
    if (!config.enabled) {
        remove_watcher(*state, *kind);
        return {};
    }
    const AutoStart* entry = auto_start_of(*kind);
    // Settings that stay enabled and watch the same things leave the registry alone: a running
    // watcher is not interrupted, and one the user stopped is not brought back.
    if (!entry || !watches_differently(before, config)) {
        return {};
    }
    // The old watcher follows the old folder and selection: it goes even when the new one cannot start.
    remove_watcher(*state, *kind);
    // A failure is dropped on purpose: the queue keeps the configuration it had, and the watcher
    // can still start.
    static_cast<void>(hand_config_to_queue(*state));
    auto_start(*state, *entry);
    return {};
}

Result<std::unique_ptr<FolderWait>> FolderWait::create(AppState& state, WatcherKind kind,
                                                       const std::filesystem::path& folder, Start start) {
    namespace core = providers::common::watcher_core;
    // Held by a unique_ptr from the start, so each early return below also releases the half-built
    // wait.
    std::unique_ptr<FolderWait> wait(new FolderWait());
    core::Texts texts{.provider_id = std::string(provider_id(kind)), .stopping = {}, .stopped = {},
                      .app_log_target = std::string(kTarget)};
    wait->core_ = TRY(core::WatcherCore::create(std::move(texts), state.upload_queue));
    // The folder does not exist yet, so it is its creation that is watched for, and then
    // everything below it.
    TRY(wait->core_->watch_when_created(folder, fswatch::Recursion::Recursive));
    // Each turn tries the provider's watcher while this wait is still the one registered. The
    // registry is held weakly: it holds this wait.
    auto attempt = [kind, start = std::move(start), token = wait->token_, done = std::make_shared<bool>(false),
                    registry = std::weak_ptr(state.watchers), upload_queue = state.upload_queue,
                    event_bus = state.event_bus] {
        // Holding the registry strongly would make a cycle, with the registry owning the wait and
        // the wait's hooks owning the registry, and neither would be freed. A failed lock means
        // the registry is already gone.
        const auto watchers = registry.lock();
        // The attempt is copied into three hooks, so the flag is shared through a pointer. Once
        // one copy has started the watcher, the others return here.
        if (*done || !watchers) {
            return;
        }
        {
            // Taken before the registry check and kept until the new watcher is in place, so a
            // save cannot change the provider between the two.
            const std::lock_guard lock(changing_watchers());
            const bool registered = watchers->with_lock([&](WatcherRegistry::Map& map) {
                const auto found = map.find(std::string(provider_id(kind)));
                // The entry may be missing, may be a real watcher, or may be a newer wait for the
                // same provider. The first two give null here, and the token comparison below
                // tells this wait from the third.
                const FolderWait* held = found == map.end() ? nullptr : found->second.get<FolderWait>();
                return held != nullptr && held->token_ == token;
            });
            if (!registered) {
                return;  // not yet, or replaced
            }
            // Put together from the captured shared parts, because the AppState reference passed
            // to create is not kept and may have ended by now.
            const AppState now{watchers, upload_queue, event_bus};
            auto watcher = start(now);
            // Nothing could be made yet. The flag stays false and the wait stays registered, so
            // the next change in the folder tries again.
            if (!watcher) {
                return;
            }
            *done = true;
            // Releases this wait; its thread ends after this turn.
            watchers->with_lock([&](WatcherRegistry::Map& map) {
                map.insert_or_assign(std::string(provider_id(kind)), std::move(*watcher));
                logging::app_info(kTarget, fmt::format("{} watcher started automatically", display_name(kind)));
            });
        }
        // Both locks are released by now, so a long scan does not hold up saves or status
        // requests. The watcher is already registered at this point, and the scan adds what was
        // written before it.
        record_present_sessions(kind);
    };
    core::Hooks hooks;
    hooks.on_start = attempt;  // the folder may have appeared before its watch was set
    // The hooks drop the path or change they are given: any event is just a reason to try again.
    hooks.on_rescan = [attempt](const std::filesystem::path&) { attempt(); };
    hooks.on_change = [attempt](const core::Change&) { attempt(); };
    // Comes last because events may arrive as soon as the core runs, and the hooks must be
    // complete by then.
    TRY(wait->core_->start(std::move(hooks)));
    return wait;
}

void start_enabled_watchers(AppState& state) {
    // A failure here is logged but does not stop the loop below, so watching starts even when the
    // account configuration cannot be loaded.
    if (auto handed = hand_config_to_queue(state)) {
        logging::app_info(kTarget, "Configuration loaded and set for upload queue");
    } else {
        logging::app_error(kTarget, "Failed to load configuration for upload queue");
    }
    for (const auto& entry : auto_starts()) {
        // What one provider throws on its own records must not keep the others, or the app, from starting.
        try {
            auto_start(state, entry);
        } catch (const std::exception& e) {
            logging::app_error(kTarget, fmt::format("Failed to start {} watcher: {}", display_name(entry.kind), e.what()));
        }
    }
}

namespace {

// The start command of one provider: the texts of its two failures and how its watcher is made.
struct StartCommand {
    WatcherKind kind;
    // The two names may differ, as with "Claude Code" for what the user installs and "Claude" for
    // the watcher.
    std::string_view install_name;  // "... Please install {name} or configure a valid directory."
    std::string_view short_name;    // "Failed to create {name} watcher: {e}"
    std::function<Result<Watcher>(const std::vector<std::string>&, const AppState&)> create;
};

using Create = std::function<Result<Watcher>(const std::vector<std::string>&, const AppState&)>;

// A start command's watcher, for a wait: none while it cannot start yet.
FolderWait::Start created_by(Create create, std::vector<std::string> projects) {
    // Both captures are owned by the returned function, since a wait calls it long after the
    // command that made it has returned. The error of a failed create is dropped, because for a
    // wait it means no more than trying again later.
    return [create = std::move(create), projects = std::move(projects)](const AppState& now) -> std::optional<Watcher> {
        auto watcher = create(projects, now);
        if (!watcher) {
            return std::nullopt;
        }
        return std::move(*watcher);
    };
}

// The project list comes from the caller and is passed on unchanged; the saved settings supply
// just the home folder. The enabled flag is not looked at, so this starts a provider that is
// switched off in its settings.
CommandResult start_watcher(const Call& call, const StartCommand& command) {
    const auto projects = TRY(call.text_list("projects"));
    const auto state = TRY(call.state<AppState>());
    auto config = config::load_provider_config(provider_id(command.kind));
    if (!config) {
        return fail(fmt::format("Failed to load provider config: {}", config.error()));
    }
    const std::string folder = paths::expand_tilde(config->home_directory);
    // With no folder name there is nothing to wait for, so this is an error, unlike a named folder
    // that is missing.
    if (folder.empty()) {
        return fail(fmt::format("Cannot start watcher: directory '{}' does not exist. Please install {} or "
                                "configure a valid directory.",
                                config->home_directory, command.install_name));
    }
    // Done before any watcher exists, so uploads that a new watcher causes find the configuration
    // in place. A failure is ignored and the queue keeps what it had.
    static_cast<void>(hand_config_to_queue(*state));
    if (!path_exists(folder)) {
        wait_for_folder(*state, command.kind, folder, config->home_directory, created_by(command.create, projects));
        // The caller gets the same empty reply as for a watcher that has started; the wait in the
        // registry takes over from here.
        return nlohmann::ordered_json();
    }
    // Created before the old watcher is replaced, so a failure below returns with the earlier one
    // still registered and running. On success both exist for a moment, until register_watcher
    // releases the old one.
    auto watcher = command.create(projects, *state);
    if (!watcher) {
        return fail(fmt::format("Failed to create {} watcher: {}", command.short_name, watcher.error()));
    }
    register_watcher(*state, command.kind, std::move(*watcher));
    return nlohmann::ordered_json();
}

CommandResult stop_watcher(const Call& call, WatcherKind kind) {
    const auto state = TRY(call.state<AppState>());
    // Succeeds as well when nothing is registered, so a repeated stop is not an error.
    remove_watcher(*state, kind);
    return nlohmann::ordered_json();
}

CommandResult get_watcher_status(const Call& call, WatcherKind kind) {
    const auto state = TRY(call.state<AppState>());
    // The status is taken under the registry's lock so that the watcher cannot be released while
    // it is being asked. Turning it into JSON needs no lock and is done afterwards.
    const WatcherStatus status = state->watchers->with_lock([&](WatcherRegistry::Map& map) {
        const auto found = map.find(std::string(provider_id(kind)));
        if (found == map.end() || found->second.kind() != kind) {
            // Stopped or never started: the upload queue goes on, and its counts with it.
            return providers::common::watcher_core::watcher_status(false, state->upload_queue.get());
        }
        // While a folder wait is registered under this key, it is the wait's status that is
        // returned here.
        return found->second.get_status();
    });
    return to_json(status);
}

}  // namespace

// The command description is a temporary that lives until start_watcher returns; a folder wait
// gets its own copy of the create function from it.
CommandResult start_claude_watcher(const Call& call) {
    return start_watcher(call, {WatcherKind::Claude, "Claude Code", "Claude",
                                [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
                                    auto watcher = TRY(providers::claude::watcher::ClaudeWatcher::create(
                                        projects, state.upload_queue, state.event_bus));
                                    return Watcher::of(WatcherKind::Claude, std::move(watcher));
                                }});
}

CommandResult stop_claude_watcher(const Call& call) { return stop_watcher(call, WatcherKind::Claude); }

CommandResult get_claude_watcher_status(const Call& call) { return get_watcher_status(call, WatcherKind::Claude); }

CommandResult start_codex_watcher(const Call& call) {
    return start_watcher(call, {WatcherKind::Codex, "Codex", "Codex",
                                [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
                                    auto watcher = TRY(providers::codex::watcher::CodexWatcher::create(
                                        projects, state.upload_queue, state.event_bus));
                                    return Watcher::of(WatcherKind::Codex, std::move(watcher));
                                }});
}

CommandResult stop_codex_watcher(const Call& call) { return stop_watcher(call, WatcherKind::Codex); }

CommandResult get_codex_watcher_status(const Call& call) { return get_watcher_status(call, WatcherKind::Codex); }

CommandResult start_copilot_watcher(const Call& call) {
    // The install text uses the full "GitHub Copilot", while the failure text uses the shorter
    // "Copilot".
    return start_watcher(call, {WatcherKind::Copilot, "GitHub Copilot", "Copilot",
                                [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
                                    auto watcher = TRY(providers::copilot::watcher::CopilotWatcher::create(
                                        projects, state.upload_queue, state.event_bus));
                                    return Watcher::of(WatcherKind::Copilot, std::move(watcher));
                                }});
}

CommandResult stop_copilot_watcher(const Call& call) { return stop_watcher(call, WatcherKind::Copilot); }

CommandResult get_copilot_watcher_status(const Call& call) { return get_watcher_status(call, WatcherKind::Copilot); }

CommandResult start_opencode_watcher(const Call& call) {
    return start_watcher(call, {WatcherKind::OpenCode, "OpenCode", "OpenCode",
                                [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
                                    auto watcher = TRY(providers::opencode::watcher::OpenCodeWatcher::create(
                                        projects, state.upload_queue, state.event_bus));
                                    return Watcher::of(WatcherKind::OpenCode, std::move(watcher));
                                }});
}

CommandResult stop_opencode_watcher(const Call& call) { return stop_watcher(call, WatcherKind::OpenCode); }

CommandResult get_opencode_watcher_status(const Call& call) { return get_watcher_status(call, WatcherKind::OpenCode); }

// Does not go through start_watcher because the folder to check is Cursor's own chats folder and
// not one from the provider's settings, which are not loaded here.
CommandResult start_cursor_watcher(const Call& call) {
    const auto projects = TRY(call.text_list("projects"));
    const auto state = TRY(call.state<AppState>());
    const std::string chats = providers::cursor::chats_dir().string();
    if (!path_exists(chats)) {
        // The table's create function is reused for the wait. The pointer is used without a check,
        // so the Cursor row must stay in auto_starts. The folder is passed twice because the path
        // watched and the path logged are the same.
        wait_for_folder(*state, WatcherKind::Cursor, chats, chats,
                        created_by(auto_start_of(WatcherKind::Cursor)->create, projects));
        return nlohmann::ordered_json();
    }
    auto watcher = providers::cursor::watcher::CursorWatcher::create(projects, state->upload_queue, state->event_bus);
    if (!watcher) {
        // As with the other start commands, an earlier watcher is still registered when this
        // returns.
        return fail(fmt::format("Failed to start Cursor watcher: {}", watcher.error()));
    }
    register_watcher(*state, WatcherKind::Cursor, Watcher::of(WatcherKind::Cursor, std::move(*watcher)));
    return nlohmann::ordered_json();
}

CommandResult stop_cursor_watcher(const Call& call) { return stop_watcher(call, WatcherKind::Cursor); }

// Cursor reports a status type of its own, so the shared status function is not used. Both a
// missing entry and an entry that has no such status to give answer with the default one.
CommandResult get_cursor_watcher_status(const Call& call) {
    const auto state = TRY(call.state<AppState>());
    const CursorWatcherStatus status = state->watchers->with_lock([](WatcherRegistry::Map& map) {
        const auto found = map.find(std::string(provider_id(WatcherKind::Cursor)));
        if (found == map.end()) {
            return CursorWatcherStatus{};
        }
        return found->second.cursor_status().value_or(CursorWatcherStatus{});
    });
    return to_json(status);
}

// The projects are handed to the watcher as the caller sent them. The choice between paths and
// names made for "ALL" belongs to the start-up table and does not apply here.
CommandResult start_gemini_watcher(const Call& call) {
    return start_watcher(call, {WatcherKind::Gemini, "Gemini Code", "Gemini",
                                [](const std::vector<std::string>& projects, const AppState& state) -> Result<Watcher> {
                                    auto watcher = TRY(providers::gemini::watcher::GeminiWatcher::create(
                                        projects, state.upload_queue, state.event_bus));
                                    return Watcher::of(WatcherKind::Gemini, std::move(watcher));
                                }});
}

CommandResult stop_gemini_watcher(const Call& call) { return stop_watcher(call, WatcherKind::Gemini); }

CommandResult get_gemini_watcher_status(const Call& call) { return get_watcher_status(call, WatcherKind::Gemini); }

}  // namespace tessaroke::commands
