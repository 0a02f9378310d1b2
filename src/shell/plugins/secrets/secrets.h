#pragma once
// The secret-store module: the three AI vendor keys on the desktop's Secret Service.
//
// Commands ("plugin:secrets|<name>"): get {name} -> text or null; set {name, value} -> null;
// delete {name} -> null. Names are "claude", "gemini" and "openai". Without a Secret Service
// every command fails with kUnavailable, which tells the user what to start; nothing is ever
// kept in a file.
// Values never appear in an error text or a log line.

#include <memory>
#include <string_view>

#include "shell/app.h"

namespace tessaroke::shell::plugins::secrets {

inline constexpr std::string_view kUnavailable =
    "no keyring is running (for example GNOME Keyring or KeePassXC's Secret Service); start one and try again";

bool known_name(std::string_view name);

std::unique_ptr<Plugin> module();

}  // namespace tessaroke::shell::plugins::secrets
