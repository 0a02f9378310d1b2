#pragma once
// Per-provider settings in <data folder>/providers/<provider id>.json, and the project list item
// that the providers' scanners return.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::config {

// "Nothing": the sync mode of a record that does not name one.
std::string default_sync_mode();

// JSON keys enabled, homeDirectory, projectSelection, selectedProjects, lastScanned, syncMode, in
// this order. A default-constructed record is what a missing file reads as.
struct ProviderConfig {
    bool enabled = false;
    std::string home_directory;               // may start with "~"; readers expand it
    std::string project_selection = "ALL";    // anything else: only selected_projects
    std::vector<std::string> selected_projects;
    std::optional<std::string> last_scanned;  // the front end's; passed through unchanged
    std::string sync_mode = default_sync_mode();  // "Nothing", "Metrics Only", "Transcript and Metrics"

    bool operator==(const ProviderConfig&) const = default;
};

// One project a scanner found; JSON keys name, path, lastModified (RFC 3339, +00:00).
struct ProjectInfo {
    std::string name;
    std::string path;
    std::string last_modified;

    bool operator==(const ProjectInfo&) const = default;
};

// Every operation taking a provider id refuses anything but the six ids ("Unsupported provider:
// {id}") before a path is built or the disk is touched.
Result<void> ensure_providers_dir();
Result<std::filesystem::path> get_provider_config_path(std::string_view provider_id);
// A missing file reads as ProviderConfig{}; an unreadable or malformed one is an error.
Result<ProviderConfig> load_provider_config(std::string_view provider_id);
// Written whole through a temporary file and a rename, mode 0600, pretty JSON, no final newline.
Result<void> save_provider_config(std::string_view provider_id, const ProviderConfig& config);
// An absent file is success.
Result<void> delete_provider_config(std::string_view provider_id);

// `nlohmann::ordered_json reply = config;`, and a std::vector<ProjectInfo> converts to the array.
void to_json(nlohmann::ordered_json& json, const ProviderConfig& config);
void to_json(nlohmann::ordered_json& json, const ProjectInfo& project);
// enabled, homeDirectory, projectSelection and selectedProjects required; lastScanned missing or
// null is absent; syncMode missing is "Nothing". The error names the offending field.
Result<ProviderConfig> provider_config_from_json(const nlohmann::json& json);

}  // namespace tessaroke::config
