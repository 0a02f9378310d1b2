#pragma once
// The shell's own core areas that the page may call: app, event and window.

#include <memory>
#include <vector>

#include "shell/app.h"

namespace tessaroke::shell::plugins {

std::vector<std::unique_ptr<Plugin>> core_areas();

// Event names the page may use: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

}  // namespace tessaroke::shell::plugins
