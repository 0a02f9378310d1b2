/*
 * Maps a command name to its body and runs it. dispatch_command finds the name by binary search in
 * a compile-time table. An unknown name returns false and leaves the invocation untouched; a known
 * one has its invocation moved into a task given to shell::spawn. The task wraps the invocation in
 * a Call, runs the body and passes the result or the error text to the responder. The search
 * relies on the table's order, so that order is checked when the program is built.
 */
#include "commands/dispatch.h"

#include <algorithm>
#include <array>

#include "commands/account_commands.h"
#include "commands/browser_commands.h"
#include "commands/config_commands.h"
#include "commands/database_commands.h"
#include "commands/historical_commands.h"
#include "commands/log_commands.h"
#include "commands/migration_commands.h"
#include "commands/session_commands.h"
#include "commands/setup_guides.h"
#include "commands/sync_progress.h"
#include "commands/upload_queue_commands.h"
#include "commands/watchers.h"
#include "shell/runtime.h"

namespace tessaroke::commands {
namespace {

// Kept in byte order of the names; a command joins the table when its body exists.
constexpr std::array kTable{
    CommandEntry{"add_activity_log_command", add_activity_log_command},
    CommandEntry{"check_directory_exists", check_directory_exists},
    CommandEntry{"clear_all_sessions", clear_all_sessions},
    CommandEntry{"clear_config_command", clear_config_command},
    CommandEntry{"clear_failed_uploads", clear_failed_uploads},
    CommandEntry{"clear_provider_sessions", clear_provider_sessions},
    CommandEntry{"delete_provider_config_command", delete_provider_config_command},
    CommandEntry{"execute_sql", execute_sql},
    CommandEntry{"get_activity_logs_command", get_activity_logs_command},
    CommandEntry{"get_all_projects", get_all_projects},
    CommandEntry{"get_claude_watcher_status", get_claude_watcher_status},
    CommandEntry{"get_codex_watcher_status", get_codex_watcher_status},
    CommandEntry{"get_copilot_watcher_status", get_copilot_watcher_status},
    CommandEntry{"get_cursor_watcher_status", get_cursor_watcher_status},
    CommandEntry{"get_gemini_watcher_status", get_gemini_watcher_status},
    CommandEntry{"get_opencode_watcher_status", get_opencode_watcher_status},
    CommandEntry{"get_project_by_id", get_project_by_id},
    CommandEntry{"get_provider_folders", get_provider_folders},
    CommandEntry{"get_provider_logs", get_provider_logs},
    CommandEntry{"get_session_content", get_session_content},
    CommandEntry{"get_session_git_diff", get_session_git_diff},
    CommandEntry{"get_session_rating", get_session_rating},
    CommandEntry{"get_session_sync_progress", get_session_sync_progress},
    CommandEntry{"get_update_host", get_update_host},
    CommandEntry{"get_upload_queue_items", get_upload_queue_items},
    CommandEntry{"get_upload_queue_status", get_upload_queue_status},
    CommandEntry{"load_config_command", load_config_command},
    CommandEntry{"load_provider_config_command", load_provider_config_command},
    CommandEntry{"load_setup_instructions_command", load_setup_instructions_command},
    CommandEntry{"log_updater_event_command", log_updater_event_command},
    CommandEntry{"login_command", login_command},
    CommandEntry{"logout_command", logout_command},
    CommandEntry{"migrate_to_canonical_command", migrate_to_canonical_command},
    CommandEntry{"open_folder_in_os", open_folder_in_os},
    CommandEntry{"quick_rate_session", quick_rate_session},
    CommandEntry{"remove_queue_item", remove_queue_item},
    CommandEntry{"reset_session_sync_progress", reset_session_sync_progress},
    CommandEntry{"retry_failed_uploads", retry_failed_uploads},
    CommandEntry{"retry_single_upload", retry_single_upload},
    CommandEntry{"save_config_command", save_config_command},
    CommandEntry{"save_provider_config_command", save_provider_config_command},
    CommandEntry{"scan_claude_files", scan_claude_files},
    CommandEntry{"scan_context_files", scan_context_files},
    CommandEntry{"scan_historical_sessions", scan_historical_sessions},
    CommandEntry{"scan_projects_command", scan_projects_command},
    CommandEntry{"start_claude_watcher", start_claude_watcher},
    CommandEntry{"start_codex_watcher", start_codex_watcher},
    CommandEntry{"start_copilot_watcher", start_copilot_watcher},
    CommandEntry{"start_cursor_watcher", start_cursor_watcher},
    CommandEntry{"start_gemini_watcher", start_gemini_watcher},
    CommandEntry{"start_opencode_watcher", start_opencode_watcher},
    CommandEntry{"stop_claude_watcher", stop_claude_watcher},
    CommandEntry{"stop_codex_watcher", stop_codex_watcher},
    CommandEntry{"stop_copilot_watcher", stop_copilot_watcher},
    CommandEntry{"stop_cursor_watcher", stop_cursor_watcher},
    CommandEntry{"stop_gemini_watcher", stop_gemini_watcher},
    CommandEntry{"stop_opencode_watcher", stop_opencode_watcher},
    CommandEntry{"sync_historical_sessions", sync_historical_sessions},
};

// Compares each name with the one before it by strict less-than, so an equal pair fails just as a
// misplaced one does. The order is by byte value, where an underscore comes before the lower-case
// letters: log_updater_event_command stands before login_command, which in turn precedes
// logout_command because i is less than o.
constexpr bool sorted_and_unique() {
    for (std::size_t i = 1; i < kTable.size(); ++i) {
        if (!(kTable[i - 1].name < kTable[i].name)) {
            return false;
        }
    }
    return true;
}
// With a misplaced entry the binary search in find_command could miss a command that is in the
// table; this makes such an edit fail to build.
static_assert(sorted_and_unique(), "the command table must be sorted by name without duplicates");

}  // namespace

// The span refers to a table with static storage, so it stays valid for as long as the program
// runs.
std::span<const CommandEntry> command_table() { return kTable; }

// Returns a pointer into the static table, or null when no entry has exactly this name.
const CommandEntry* find_command(std::string_view name) {
    const auto it = std::lower_bound(kTable.begin(), kTable.end(), name,
                                     [](const CommandEntry& entry, std::string_view key) { return entry.name < key; });
    // lower_bound gives the first entry not less than the name, which need not be a match:
    // "execute" lands on execute_sql and yields null. A name after sync_historical_sessions gives
    // the end position, which has to be ruled out before it is dereferenced.
    return it != kTable.end() && it->name == name ? &*it : nullptr;
}

// True says only that the name was found and the invocation was taken over; the command's own
// success or failure arrives through `reply`.
bool dispatch_command(const shell::AppHandle& app, shell::Invocation& invocation, shell::Responder& reply) {
    const commands::CommandEntry* entry = commands::find_command(invocation.command);
    if (entry == nullptr) {
        return false;
    }
    // The task owns its handle, invocation and responder because it may outlive this call, and
    // Call keeps only references to the first two. The caller's invocation is moved from at this
    // point and must not be read afterwards. The entry stays usable, since it lies in the table
    // and not in the invocation.
    shell::spawn([app, invocation = std::move(invocation), reply, body = entry->body] {
        commands::CommandResult result;
        try {
            result = body(commands::Call(app, invocation));
        } catch (const std::exception& e) {
            // A body that throws still answers, so the page never waits for ever.
            result = fail(e.what());
        }
        if (result) {
            reply(std::move(*result));
        } else {
            // The error text travels as a JSON string in the unexpected side of the reply, which
            // lets the receiver tell it from a command that succeeded with a string.
            reply(std::unexpected(shell::Json(std::move(result.error()))));
        }
    });
    return true;
}

}  // namespace tessaroke::commands
