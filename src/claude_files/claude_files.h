#pragma once
// The Claude Code configuration kept in a project's `.claude` folder: slash commands, skills,
// JSON settings and other Markdown files, with the front matter of commands and skills.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::claude_files {

// The order ranks the kinds in a listing.
enum class ClaudeFileType { Command, Skill, Config, Other };

struct ClaudeMetadata {
    std::optional<std::string> name;
    std::optional<std::string> description;
};

struct ClaudeFile {
    std::string file_name;
    std::string file_path;      // canonical, links resolved
    std::string relative_path;  // below the `.claude` folder
    std::string content;
    std::uint64_t size = 0;
    ClaudeFileType file_type = ClaudeFileType::Other;
    std::optional<ClaudeMetadata> metadata;
};

void to_json(nlohmann::ordered_json& out, ClaudeFileType type);  // "command", "skill", "config", "other"
void to_json(nlohmann::ordered_json& out, const ClaudeMetadata& metadata);
void to_json(nlohmann::ordered_json& out, const ClaudeFile& file);

// Empty when the project has no `.claude` folder.
Result<std::vector<ClaudeFile>> scan_claude_files(const std::string& cwd);

Result<ClaudeFile> read_claude_file(const std::filesystem::path& path, const std::filesystem::path& claude_dir,
                                    ClaudeFileType file_type);

}  // namespace tessaroke::claude_files
