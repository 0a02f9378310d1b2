#pragma once
// Database commands: one statement composed by the front end, and emptying the session tables
// for all providers or for one.

#include "commands/call.h"

namespace tessaroke::commands {

// `sql`: one statement; `params`: its positional values. The result rows, run under the guard
// of front-end statements.
CommandResult execute_sql(const Call& call);
// No arguments. Deletes every metrics and session row in one transaction; the message text.
CommandResult clear_all_sessions(const Call& call);
// `providerId`: one of the six ids. Deletes that provider's sessions and their metrics in one
// transaction; the message text.
CommandResult clear_provider_sessions(const Call& call);

}  // namespace tessaroke::commands
