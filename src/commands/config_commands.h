#pragma once
// Configuration commands.

#include "commands/call.h"

namespace tessaroke::commands {

// `path`: text. True when anything exists there after "~" expansion; lookup errors count as false.
CommandResult check_directory_exists(const Call& call);

}  // namespace tessaroke::commands
