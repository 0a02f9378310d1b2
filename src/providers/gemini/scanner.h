#pragma once
// Every Gemini CLI session of the chosen projects, converted into its canonical file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/common/session_info.h"
#include "providers/gemini/converter.h"
#include "result.h"

namespace tessaroke::providers::gemini::scanner {

// The sessions of <home>/tmp/<project>/chats for every project folder ("bin" aside), or only
// those named in `selected` (an empty list selects none), in discovery order. One file stem is
// one session: of its copies in a legacy and a slug folder, and of "X.json" beside "X.jsonl",
// the log wins, then the newest file. A file that fails is logged as WARN "Failed to parse
// Gemini session {path}: {reason}" and left out. `home` is already expanded. A watcher's
// start-up pass gives `left`, where the conversions of the logs written last are left for the
// watcher (those are read the watcher's way, which costs more than the scan's).
Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(
    const std::filesystem::path& home, const std::optional<std::vector<std::string>>& selected,
    converter::StartUpConversions* left = nullptr);

// Forgets the project hashes the scans of this process took from legacy documents, as a new
// process starts (the next scan reads in what the record in the cache folder keeps); for tests
// and benchmarks of a scan after a restart.
void forget_converted_hashes();

}  // namespace tessaroke::providers::gemini::scanner
