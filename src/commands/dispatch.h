#pragma once
// The command table and the invoke handler that the shell calls for every application command.

#include <span>
#include <string_view>

#include "commands/call.h"
#include "shell/app.h"

namespace tessaroke::commands {

using CommandBody = CommandResult (*)(const Call& call);

struct CommandEntry {
    std::string_view name;
    CommandBody body;
};

// The table, sorted by name.
std::span<const CommandEntry> command_table();
// Exact, case-sensitive match; allocates nothing.
const CommandEntry* find_command(std::string_view name);

// Starts the named command's body as a task and returns at once; false when the name is unknown.
bool dispatch_command(const shell::AppHandle& app, shell::Invocation& invocation, shell::Responder& reply);

}  // namespace tessaroke::commands
