#pragma once
// Commands behind the session browser: a session's git diff, a project's context files and its
// Claude Code configuration files.

#include "commands/call.h"

namespace tessaroke::commands {

// `cwd`, `firstCommitHash`, `latestCommitHash`: text; `isActive`: boolean;
// `sessionStartTime`, `sessionEndTime`: optional signed 64-bit integers.
CommandResult get_session_git_diff(const Call& call);
// `cwd`: text.
CommandResult scan_context_files(const Call& call);
// `cwd`: text.
CommandResult scan_claude_files(const Call& call);

}  // namespace tessaroke::commands
