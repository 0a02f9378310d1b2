#pragma once
// Project and session commands: the projects with their session counts, a session's canonical
// transcript, and quick ratings.

#include "commands/call.h"

namespace tessaroke::commands {

// No arguments. Project objects (camel-case keys in sorted order), most recently updated first.
CommandResult get_all_projects(const Call& call);
// `projectId`. One project object, or null.
CommandResult get_project_by_id(const Call& call);
// `provider` (one of the six ids), `filePath`, `sessionId` (unused). The whole file as text;
// only files inside the canonical cache or the provider's own session folder are read.
CommandResult get_session_content(const Call& call);
// `sessionId`, `rating`. Null.
CommandResult quick_rate_session(const Call& call);
// `sessionId`. The rating text, or null.
CommandResult get_session_rating(const Call& call);

}  // namespace tessaroke::commands
