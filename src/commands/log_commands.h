#pragma once
// Log and activity commands: the daily activity log, the provider logs, the updater's log lines
// and opening a folder in the desktop's file browser.

#include "commands/call.h"

namespace tessaroke::commands {

// `entry`: an activity-log record. Appends it to the file of today's UTC date. Null.
CommandResult add_activity_log_command(const Call& call);
// `limit`: optional count. The activity-log entries, newest first.
CommandResult get_activity_logs_command(const Call& call);
// `provider`: a provider id or one of the system logs ("app", "system", "database",
// "upload-queue", "updater", "events"), else "Unknown log: {name}"; `maxLines`: optional count.
// The log's entries, newest first.
CommandResult get_provider_logs(const Call& call);
// `level`, `message`, `details` (optional JSON). One line in the "updater" log. Null.
CommandResult log_updater_event_command(const Call& call);
// No arguments. The origin ("https://HOST") of the update endpoint the self-update check asks
// first, for the check's log record; "no update endpoint is configured" without one.
CommandResult get_update_host(const Call& call);
// `path`: an existing absolute folder, handed as a file:// address to the desktop's default
// opener; nothing else is started. Null once the opener accepted it.
CommandResult open_folder_in_os(const Call& call);

}  // namespace tessaroke::commands
