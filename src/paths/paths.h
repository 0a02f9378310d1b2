#pragma once
// The user's home and the platform folders. HOME and the XDG variables decide every location,
// so a test run in a temporary home never touches the real one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaroke::paths {

std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME when absolute, else their places in the home folder.
std::optional<std::filesystem::path> config_home();
std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> cache_home();

// Replaces a path that is exactly "~" or starts with "~/" by the home folder; anything else,
// "~name" included, is returned unchanged, and so is every path when the home folder is unknown.
std::string expand_tilde(std::string_view path);

}  // namespace tessaroke::paths
