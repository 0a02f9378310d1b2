/*
 * Locates, creates, reads and writes the user's folder and its config.json. The paths all grow
 * from get_config_dir, so a missing home folder surfaces as the same error from each function that
 * needs one. Loading and saving both make the folder first; loading then parses, converts to the
 * typed record and adds a place in the text to an error. Clearing is a save of the empty record,
 * so the file stays, with nulls in it.
 */
#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "config/file_rules.h"
#include "config/json_fields.h"
#include "paths/paths.h"

namespace tessaroke::config {
namespace {

namespace fs = std::filesystem;
using file_rules::entry_exists;
using file_rules::read_text;

// The JSON reader quotes the text it stopped at; in config.json that can be part of the API key.
std::string without_quoted_input(std::string message) {
    // Drops everything from the marker to the end of the message; a message without the marker
    // passes unchanged.
    if (const auto at = message.find("; last read: '"); at != std::string::npos) {
        message.erase(at);
    }
    return message;
}

}  // namespace

Result<fs::path> get_config_dir() {
    auto home = paths::home_dir();
    if (!home) {
        return fail("Could not find home directory");
    }
    return *home / ".tessaroke";
}

Result<fs::path> get_logs_dir() { return TRY(get_config_dir()) / "logs"; }

Result<fs::path> get_config_file_path() { return TRY(get_config_dir()) / "config.json"; }

Result<void> ensure_folder(const fs::path& path) {
    if (entry_exists(path)) {
        return {};
    }
    // The missing folders are listed before anything is created, because afterwards new and old
    // ones look alike and an existing folder's mode must not change. With only /home/u present,
    // /home/u/.tessaroke/logs lists logs, then .tessaroke.
    std::vector<fs::path> created;
    for (fs::path at = path; !at.empty() && !entry_exists(at); at = at.parent_path()) {
        created.push_back(at);
        // The root is its own parent, so without this stop the walk could go round forever; a
        // relative path ends at an empty parent instead.
        if (at == at.parent_path()) {
            break;
        }
    }
    TRY(common::create_dirs(path, 0700));
    // mkdir's mode passes through the file-creation mask; the folders must be exactly 0700.
    for (const fs::path& folder : created) {
        if (::chmod(folder.c_str(), 0700) != 0) {
            // Copied at once, since the calls that build the message may overwrite errno.
            const int code = errno;
            return fail(fmt::format("Failed to set permissions on {}: {}", folder.string(),
                                    common::os_error_message(code)));
        }
    }
    return {};
}

Result<void> ensure_config_dir() { return ensure_folder(TRY(get_config_dir())); }

Result<void> ensure_logs_dir() { return ensure_folder(TRY(get_logs_dir())); }

Result<TessarokeConfig> load_config() {
    TRY(ensure_config_dir());
    const fs::path path = TRY(get_config_file_path());
    // A dangling link counts as an entry, so it goes on to the read instead of passing for the
    // signed-out state.
    if (!entry_exists(path)) {
        return TessarokeConfig{};
    }
    const std::string text = TRY(read_text(path));
    auto parsed = common::parse_strict_ordered(text);
    if (!parsed) {
        // The cut comes before the message is used for anything else, so neither the position
        // lookup nor the returned error carries the quoted text.
        std::string error = without_quoted_input(std::move(parsed).error());
        return fail(error + json_fields::position_suffix(text, error));
    }
    // The field readers take plain json, which does not keep the key order; that is harmless, as
    // they look fields up by name.
    auto config = tessaroke_config_from_json(nlohmann::json(*parsed));
    if (!config) {
        return fail(config.error() + json_fields::position_suffix(text, config.error()));
    }
    return config;
}

Result<void> save_config(const TessarokeConfig& config) {
    TRY(ensure_config_dir());
    const fs::path path = TRY(get_config_file_path());
    // Owner-only mode, as the file holds the API key. Going through ordered_json keeps the keys in
    // the order to_json sets them.
    return common::write_file_atomic_through_link(path, common::dump_pretty(nlohmann::ordered_json(config)), 0600);
}

Result<void> clear_config() { return save_config(TessarokeConfig{}); }

void to_json(nlohmann::ordered_json& json, const TessarokeConfig& config) {
    // Absent becomes null while an empty string stays a string, so the two remain distinct when
    // read back.
    auto text = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    json = nlohmann::ordered_json::object();
    json["apiKey"] = text(config.api_key);
    json["serverUrl"] = text(config.server_url);
    json["username"] = text(config.username);
    json["name"] = text(config.name);
    json["avatarUrl"] = text(config.avatar_url);
    json["tenantId"] = text(config.tenant_id);
    json["tenantName"] = text(config.tenant_name);
}

Result<TessarokeConfig> tessaroke_config_from_json(const nlohmann::json& json) {
    using json_fields::optional_text;
    TRY(json_fields::require_object(json));
    TessarokeConfig config;
    config.api_key = TRY(optional_text(json, "apiKey"));
    config.server_url = TRY(optional_text(json, "serverUrl"));
    config.username = TRY(optional_text(json, "username"));
    config.name = TRY(optional_text(json, "name"));
    config.avatar_url = TRY(optional_text(json, "avatarUrl"));
    config.tenant_id = TRY(optional_text(json, "tenantId"));
    config.tenant_name = TRY(optional_text(json, "tenantName"));
    return config;
}

}  // namespace tessaroke::config
