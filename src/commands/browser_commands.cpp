/*
 * Bodies of the session browser's read commands. Each one reads its arguments from the Call, hands
 * them to one service and turns the result into JSON. TRY leaves at the first failure, so the
 * service is not called when an argument is bad.
 */
#include "commands/browser_commands.h"

#include "claude_files/claude_files.h"
#include "context_files/context_files.h"
#include "git_diff/git_diff.h"

namespace tessaroke::commands {
CommandResult get_session_git_diff(const Call& call) {
    const std::string cwd = TRY(call.path("cwd"));
    const std::string first_commit = TRY(call.text("firstCommitHash"));
    const std::string latest_commit = TRY(call.text("latestCommitHash"));
    const bool is_active = TRY(call.boolean("isActive"));
    // An absent or null time reaches the diff as an empty optional, not as zero.
    const auto session_start_time = TRY(call.optional_i64("sessionStartTime"));
    const auto session_end_time = TRY(call.optional_i64("sessionEndTime"));
    const auto diffs = TRY(
        git_diff::get_commit_diff(cwd, first_commit, latest_commit, is_active, session_start_time, session_end_time));
    return nlohmann::ordered_json(diffs);
}

CommandResult scan_context_files(const Call& call) {
    const std::string cwd = TRY(call.path("cwd"));
    return nlohmann::ordered_json(TRY(context_files::scan_context_files(cwd)));
}

CommandResult scan_claude_files(const Call& call) {
    const std::string cwd = TRY(call.path("cwd"));
    return nlohmann::ordered_json(TRY(claude_files::scan_claude_files(cwd)));
}

}  // namespace tessaroke::commands
