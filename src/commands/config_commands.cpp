#include "commands/config_commands.h"

#include <filesystem>
#include <system_error>

#include "paths.h"

namespace tessaroke::commands {

CommandResult check_directory_exists(const Call& call) {
    const std::string path = TRY(call.text("path"));
    std::error_code error;
    // exists() follows links, so a dangling link counts as nothing there.
    return nlohmann::json(std::filesystem::exists(paths::expand_tilde(path), error) && !error);
}

}  // namespace tessaroke::commands
