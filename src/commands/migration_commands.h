#pragma once
// Converting a provider's existing session files into canonical files in one batch, into a
// folder of their own (not the cache the watchers keep). Only Codex has it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/call.h"
#include "result.h"

namespace tessaroke::commands {

struct MigrationReport {
    std::string provider;
    std::uint64_t total_sessions = 0;
    std::uint64_t successful = 0;
    std::uint64_t failed = 0;
    std::vector<std::string> errors;  // "{path}: {error}", in walk order
    bool dry_run = false;
};

nlohmann::ordered_json to_json(const MigrationReport& report);

// Every rollout below ~/.codex/sessions and ~/.codex/archived_sessions (plain, or compressed
// without a plain twin) into ~/.tessaroke/cache/canonical/codex/<session id>.jsonl; a dry run
// reads and converts and writes nothing. Fails only as a whole: "HOME environment variable not
// set", "Codex sessions directory not found: {path}", "Failed to create canonical cache
// directory: {e}".
Result<MigrationReport> migrate_codex(bool dry_run);

// One rollout; the session id used for its file, or the reason the file failed (its first line
// that does not read or convert; lines of types this version does not know are left out).
Result<std::string> convert_codex_session(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          bool dry_run);

// Arguments `provider` (text) and `dryRun` (boolean). "codex": the report; "opencode",
// "gemini-code", "github-copilot": "Provider '{provider}' migration not yet implemented.
// Coming in Phase 1."; anything else: "Unsupported provider: {provider}".
CommandResult migrate_to_canonical_command(const Call& call);

}  // namespace tessaroke::commands
