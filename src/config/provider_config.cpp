/*
 * Keeps one JSON settings file per provider in the providers folder. The id is checked before
 * anything touches the disk, since it becomes part of a path. Loading and saving then create the
 * folder if needed, while deleting leaves a missing folder missing. A provider without a file
 * loads as a default record, so deleting its file amounts to a reset. The converters at the end
 * define the file's format, and their error wording lets loading point to a line and column.
 */
#include "config/provider_config.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/names.h"
#include "config/config.h"
#include "config/file_rules.h"
#include "config/json_fields.h"

namespace tessaroke::config {
namespace {

namespace fs = std::filesystem;
using file_rules::entry_exists;
using file_rules::read_text;

Result<fs::path> providers_dir() { return TRY(get_config_dir()) / "providers"; }

}  // namespace

std::string default_sync_mode() { return "Nothing"; }

Result<void> ensure_providers_dir() { return ensure_folder(TRY(providers_dir())); }

Result<fs::path> get_provider_config_path(std::string_view provider_id) {
    // The id becomes a file name: only the six known ids get that far.
    TRY(common::check_provider_id(provider_id));
    return TRY(providers_dir()) / fmt::format("{}.json", provider_id);
}

Result<ProviderConfig> load_provider_config(std::string_view provider_id) {
    // Checked here although get_provider_config_path checks again: that call comes after the
    // folder is made, and an unknown id should fail without creating anything.
    TRY(common::check_provider_id(provider_id));
    TRY(ensure_providers_dir());
    const fs::path path = TRY(get_provider_config_path(provider_id));
    if (!entry_exists(path)) {
        return ProviderConfig{};
    }
    const std::string text = TRY(read_text(path));
    auto parsed = common::parse_strict_ordered(text);
    if (!parsed) {
        // The parser's message is kept whole, with any input it quotes; load_config cuts that part
        // off because its file holds a key.
        return fail(parsed.error() + json_fields::position_suffix(text, parsed.error()));
    }
    auto config = provider_config_from_json(nlohmann::json(*parsed));
    if (!config) {
        return fail(config.error() + json_fields::position_suffix(text, config.error()));
    }
    return config;
}

Result<void> save_provider_config(std::string_view provider_id, const ProviderConfig& config) {
    TRY(common::check_provider_id(provider_id));
    TRY(ensure_providers_dir());
    const fs::path path = TRY(get_provider_config_path(provider_id));
    return common::write_file_atomic_through_link(path, common::dump_pretty(nlohmann::ordered_json(config)), 0600);
}

Result<void> delete_provider_config(std::string_view provider_id) {
    const fs::path path = TRY(get_provider_config_path(provider_id));
    // Nothing to delete is success, so deleting twice is fine. For a link, unlink removes the link
    // itself and leaves its target.
    if (!entry_exists(path)) {
        return {};
    }
    if (::unlink(path.c_str()) != 0) {  // a folder stays and is reported
        const int code = errno;
        return fail(fmt::format("Failed to remove {}: {}", path.string(), common::os_error_message(code)));
    }
    return {};
}

void to_json(nlohmann::ordered_json& json, const ProviderConfig& config) {
    json = nlohmann::ordered_json::object();
    json["enabled"] = config.enabled;
    json["homeDirectory"] = config.home_directory;
    json["projectSelection"] = config.project_selection;
    json["selectedProjects"] = config.selected_projects;
    // Absent is written as null, which optional_text reads back as absent, so a provider never
    // scanned survives a save and a load.
    json["lastScanned"] = config.last_scanned ? nlohmann::ordered_json(*config.last_scanned) : nullptr;
    json["syncMode"] = config.sync_mode;
}

void to_json(nlohmann::ordered_json& json, const ProjectInfo& project) {
    json = nlohmann::ordered_json::object();
    json["name"] = project.name;
    json["path"] = project.path;
    json["lastModified"] = project.last_modified;
}

// Fails on the first bad field and returns no partly filled record. An empty selectedProjects list
// is accepted, a missing one is not.
Result<ProviderConfig> provider_config_from_json(const nlohmann::json& json) {
    TRY(json_fields::require_object(json));
    ProviderConfig config;
    config.enabled = TRY(json_fields::required_bool(json, "enabled"));
    config.home_directory = TRY(json_fields::required_text(json, "homeDirectory"));
    // Every scan and watcher starts from this folder: one with a NUL would be cut short there.
    if (auto checked = common::check_path_text(config.home_directory); !checked) {
        // Names the field in the same backquoted form as the field readers, so position_suffix can
        // find homeDirectory in the file.
        return fail(fmt::format("invalid value for field `homeDirectory`: {}", checked.error()));
    }
    config.project_selection = TRY(json_fields::required_text(json, "projectSelection"));
    config.selected_projects = TRY(json_fields::required_text_list(json, "selectedProjects"));
    config.last_scanned = TRY(json_fields::optional_text(json, "lastScanned"));
    // A file without this key still loads and keeps the value a fresh ProviderConfig starts with.
    // Null is not treated as missing here: it is an error, unlike for lastScanned.
    if (auto it = json.find("syncMode"); it != json.end()) {
        if (!it->is_string()) {
            return fail(fmt::format("invalid type for field `syncMode`: {}, expected a string",
                                    common::describe_value(*it, common::Wording::WithArticle)));
        }
        config.sync_mode = it->get<std::string>();
    }
    return config;
}

}  // namespace tessaroke::config
