/*
 * Bodies of the configuration, folder and project commands. Each reads its arguments, makes its
 * call into the configuration, path or provider code, and returns JSON, with null standing for
 * success when there is nothing to report. TRY passes the first error straight back, so a record
 * that cannot be read is never saved. Saving a provider's configuration also involves the
 * application state, because a running watcher depends on it.
 */
#include "commands/config_commands.h"

#include <filesystem>
#include <system_error>

#include "commands/app_state.h"
#include "commands/watchers.h"
#include "common/names.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/provider_config.h"
#include "paths/paths.h"
#include "providers/providers.h"

namespace tessaroke::commands {

CommandResult load_config_command(const Call& /*call*/) {
    const config::TessarokeConfig loaded = TRY(config::load_config());
    return nlohmann::ordered_json(loaded);
}

CommandResult save_config_command(const Call& call) {
    const auto record = TRY(call.record<config::TessarokeConfig>("config", config::tessaroke_config_from_json));
    TRY(config::save_config(record));
    return nullptr;
}

CommandResult clear_config_command(const Call& /*call*/) {
    TRY(config::clear_config());
    return nullptr;
}

CommandResult load_provider_config_command(const Call& call) {
    const std::string provider_id = TRY(call.text("providerId"));
    const config::ProviderConfig loaded = TRY(config::load_provider_config(provider_id));
    return nlohmann::ordered_json(loaded);
}

CommandResult save_provider_config_command(const Call& call) {
    const std::string provider_id = TRY(call.text("providerId"));
    const auto record = TRY(call.record<config::ProviderConfig>("config", config::provider_config_from_json));
    // The provider's watcher follows what is saved; without application state there is none.
    const auto state = call.state<AppState>();
    // A failed state lookup is not an error here: it becomes a null pointer and the save is still
    // attempted. The raw pointer is valid because `state` holds its share until the function
    // returns.
    TRY(save_provider_settings(state ? state->get() : nullptr, provider_id, record));
    return nullptr;
}

CommandResult delete_provider_config_command(const Call& call) {
    const std::string provider_id = TRY(call.text("providerId"));
    TRY(config::delete_provider_config(provider_id));
    return nullptr;
}

CommandResult check_directory_exists(const Call& call) {
    const std::string path = TRY(call.path("path"));
    // With an error code the lookup reports failure through it instead of throwing, so an
    // unreadable path answers false.
    std::error_code error;
    // Links are followed, so a dangling link counts as nothing there; a file is no folder.
    return nlohmann::json(std::filesystem::is_directory(paths::expand_tilde(path), error) && !error);
}

CommandResult get_provider_folders(const Call& call) {
    const std::string provider_id = TRY(call.text("providerId"));
    // An unknown id is refused before the home folder is read, so it is the error reported when
    // both are wrong.
    TRY(common::check_provider_id(provider_id));
    const std::string home_directory = TRY(call.path("homeDirectory"));
    const auto folders = providers::provider_folders(provider_id, home_directory);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    // A native path may hold bytes that are not UTF-8, and nlohmann's serializer by default throws
    // on those, so the text is converted first.
    reply["home"] = common::lossy_utf8(folders.home.native());
    reply["sessions"] = common::lossy_utf8(folders.sessions.native());
    return reply;
}

CommandResult scan_projects_command(const Call& call) {
    const std::string provider_id = TRY(call.text("providerId"));
    const std::string directory = TRY(call.path("directory"));
    const auto projects = TRY(providers::scan_projects(provider_id, directory));
    return nlohmann::ordered_json(projects);
}

}  // namespace tessaroke::commands
