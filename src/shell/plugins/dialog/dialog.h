#pragma once
// The dialog feature module: GTK's native file choosers and message dialogs, on the main loop.
//
// Commands ("plugin:dialog|<name>"):
//   open {options: {directory, multiple, defaultPath, title, filters: [{name, extensions}]}}
//     -> the chosen path, a list of paths with `multiple`, or null when cancelled;
//   save {options: {defaultPath, title, filters}} -> the chosen path or null;
//   message {message, title?, kind?, okLabel?} -> null;
//   ask / confirm {message, title?, kind?, okLabel?, cancelLabel?} -> true or false.
// Without a display (browser mode on a headless machine) they fail with kNoDisplay, so a page
// that offers a chooser also takes a typed path.

#include <memory>
#include <string_view>

#include "shell/app.h"

namespace tessaroke::shell::plugins::dialog {

inline constexpr std::string_view kNoDisplay = "No display for a native dialog: type the path instead";

std::unique_ptr<Plugin> module();

}  // namespace tessaroke::shell::plugins::dialog
