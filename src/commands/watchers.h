#pragma once
// The watcher registry's start-up fill and the watcher commands of the six providers.

#include <functional>
#include <memory>

#include "commands/app_state.h"
#include "commands/call.h"
#include "config/provider_config.h"
#include "providers/common/watcher_core.h"
#include "result.h"

namespace tessaroke::commands {

// What stands registered for a provider switched on before its tool has made its folder: the
// folder is followed until it appears (and, once there, each change in it), and each time the
// provider's own watcher is tried; the first that starts replaces this one in the registry, and
// the sessions already written in the folder by then are recorded.
class FolderWait {
public:
    // The provider's watcher, or none while it cannot start yet.
    using Start = std::function<std::optional<Watcher>(const AppState&)>;
    static Result<std::unique_ptr<FolderWait>> create(AppState& state, WatcherKind kind,
                                                      const std::filesystem::path& folder, Start start);

    void stop() { core_->stop(); }
    WatcherStatus get_status() const { return core_->get_status(); }
    providers::common::watcher_core::WatcherCore::FinishedWaiter finished_waiter() const {
        return core_->finished_waiter();
    }

private:
    FolderWait() = default;
    std::unique_ptr<providers::common::watcher_core::WatcherCore> core_;
    std::shared_ptr<const int> token_ = std::make_shared<const int>(0);  // which wait is registered
};

// Hands the account configuration to the upload queue, then starts and registers the watcher
// of every enabled provider with something to watch, in the order claude-code, opencode,
// codex, github-copilot, cursor, gemini-code (those built in). With "ALL" a provider
// starts even before it has a project, so a fresh install records its first sessions. Never
// fails: every failure goes to the application log and the next provider is tried.
void start_enabled_watchers(AppState& state);

// Saves one provider's settings and makes its watcher follow them, as start-up would have:
// switching the provider on, or changing its folder or project selection while it is on,
// (re)starts its watcher with the list start-up uses; switching it off stops it; other changes
// (sync mode, last scan) leave the watcher alone. Without `state` (no application state yet)
// it only saves. Only the save can fail: a watcher that cannot start is logged, as at start-up.
Result<void> save_provider_settings(AppState* state, std::string_view provider_id, const config::ProviderConfig& config);

// Argument `projects` (list of texts). Creates the Claude Code watcher and registers it under
// "claude-code", replacing (and so stopping) an earlier one. Answers null.
CommandResult start_claude_watcher(const Call& call);
// Stops and removes the registered Claude Code watcher, if any. Answers null.
CommandResult stop_claude_watcher(const Call& call);
// The registered watcher's status, or the idle status (not running, counts 0).
CommandResult get_claude_watcher_status(const Call& call);

// The same three for GitHub Copilot CLI, under "github-copilot".
CommandResult start_copilot_watcher(const Call& call);
CommandResult stop_copilot_watcher(const Call& call);
CommandResult get_copilot_watcher_status(const Call& call);
// The same three for Codex, under "codex".
CommandResult start_codex_watcher(const Call& call);
CommandResult stop_codex_watcher(const Call& call);
CommandResult get_codex_watcher_status(const Call& call);
// The same three for OpenCode, under "opencode".
CommandResult start_opencode_watcher(const Call& call);
CommandResult stop_opencode_watcher(const Call& call);
CommandResult get_opencode_watcher_status(const Call& call);
// Argument `projects`. Requires the Cursor chats folder (the configured home's, else the tool's
// own), creates the Cursor watcher and registers it under "cursor", replacing an earlier one.
// Answers null.
CommandResult start_cursor_watcher(const Call& call);
// Stops and removes the registered Cursor watcher, if any. Answers null.
CommandResult stop_cursor_watcher(const Call& call);
// {"is_running", "active_sessions"} of the registered Cursor watcher, or false and 0.
CommandResult get_cursor_watcher_status(const Call& call);
// Argument `projects` (list of texts: Gemini CLI project folder names). Creates the Gemini CLI
// watcher and registers it under "gemini-code", replacing (and so stopping) an earlier one.
// Answers null.
CommandResult start_gemini_watcher(const Call& call);
// Stops and removes the registered Gemini CLI watcher, if any. Answers null.
CommandResult stop_gemini_watcher(const Call& call);
// The registered watcher's status, or the idle status.
CommandResult get_gemini_watcher_status(const Call& call);

}  // namespace tessaroke::commands
