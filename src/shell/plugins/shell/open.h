#pragma once
// The shell-open feature module: addresses handed to the desktop's default handler.
//
// Commands ("plugin:shell|<name>"): open {path} -> null. Only mail, telephone, http and https
// addresses are opened; programs are never named or run.

#include <memory>
#include <string_view>

#include "result.h"
#include "shell/app.h"

namespace tessaroke::shell::plugins::shell {

// The module's rule: "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+".
bool open_allowed(std::string_view target);

// Hands an allowed address to the default handler. Call on the main loop.
Result<void> open_with_default_handler(std::string_view target);

std::unique_ptr<Plugin> module();

}  // namespace tessaroke::shell::plugins::shell
