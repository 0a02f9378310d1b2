/*
 * Locates the user's folders from environment variables, asking the account database only when
 * HOME is unset or empty. The three platform folders share one helper, which needs the home folder
 * only when their own variable is unusable.
 */
#include "paths/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tessaroke::paths {
namespace {

std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // A relative or empty value counts as unset, so the result never depends on the current
    // directory through this variable.
    if (value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    auto home = home_dir();
    if (!home) {
        return std::nullopt;
    }
    return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home);
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::string expand_tilde(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) {
        return std::string(path);
    }
    auto home = home_dir();
    if (!home) {
        return std::string(path);
    }
    // Dropping only the tilde keeps the slash: "~/notes" becomes the home folder followed by
    // "/notes".
    return home->string() + std::string(path.substr(1));
}

}  // namespace tessaroke::paths
