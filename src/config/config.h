#pragma once
// The user's data folder `.tessaroke` in the home folder, its `logs` folder, and the account
// configuration `config.json`. Nothing is cached: every call builds its paths from HOME anew.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::config {

// Account and server settings; JSON keys apiKey, serverUrl, username, name, avatarUrl,
// tenantId, tenantName, in this order. All absent is the signed-out state.
struct TessarokeConfig {
    std::optional<std::string> api_key;  // a secret: never logged, never shown
    std::optional<std::string> server_url;
    std::optional<std::string> username;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> tenant_id;
    std::optional<std::string> tenant_name;

    bool operator==(const TessarokeConfig&) const = default;
};

// <home>/.tessaroke, or "Could not find home directory". Touches nothing on disk.
Result<std::filesystem::path> get_config_dir();
// <home>/.tessaroke/logs and <home>/.tessaroke/config.json. Touch nothing on disk.
Result<std::filesystem::path> get_logs_dir();
Result<std::filesystem::path> get_config_file_path();

// Anything already at the path counts as present and is left alone (its mode too); otherwise the
// folder is created with its missing parents, each created folder set to exactly 0700.
Result<void> ensure_folder(const std::filesystem::path& path);
Result<void> ensure_config_dir();
Result<void> ensure_logs_dir();

// A missing config.json reads as the all-absent record; an unreadable or malformed one is an
// error carrying the underlying message and is left untouched.
Result<TessarokeConfig> load_config();
// Written whole through a temporary file and a rename, mode 0600, pretty JSON, no final newline.
Result<void> save_config(const TessarokeConfig& config);
// Saves the all-absent record.
Result<void> clear_config();

// All seven keys in order, null for an absent field: `nlohmann::ordered_json reply = config;`
void to_json(nlohmann::ordered_json& json, const TessarokeConfig& config);
// An object whose seven keys are each missing, null or a string; other keys are ignored.
Result<TessarokeConfig> tessaroke_config_from_json(const nlohmann::json& json);

}  // namespace tessaroke::config
