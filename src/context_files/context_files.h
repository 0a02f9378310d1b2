#pragma once
// The instruction files that coding assistants read from a project (CLAUDE.md, AGENTS.md,
// GEMINI.md, in any letter case) anywhere below a folder, with their text.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::context_files {

struct ContextFile {
    std::string file_name;      // as on disk
    std::string file_path;      // canonical, links resolved
    std::string relative_path;  // below the scanned folder, as walked
    std::string content;
    std::uint64_t size = 0;
};

void to_json(nlohmann::ordered_json& out, const ContextFile& file);

// Sorted by relative path, byte by byte. Only a missing folder or a path that is not a folder
// fails; unreadable files and walk errors are reported on standard error and left out.
Result<std::vector<ContextFile>> scan_context_files(const std::string& cwd);

}  // namespace tessaroke::context_files
