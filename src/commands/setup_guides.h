#pragma once
// The built-in guides that tell the user how to set up each assistant tool.

#include <optional>
#include <string_view>

#include "commands/call.h"

namespace tessaroke::commands {

// The guide's Markdown for an exact file name such as "claude-code.md".
std::optional<std::string_view> setup_guide(std::string_view file_name);

// `fileName`: text. Replies the guide, or "Unknown setup instructions file: {fileName}".
CommandResult load_setup_instructions_command(const Call& call);

}  // namespace tessaroke::commands
