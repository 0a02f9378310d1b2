/*
 * Reads the arguments of each log command, passes them to the logging functions and returns their
 * result as JSON or null; TRY ends a command at its first error. Two commands work differently:
 * one cuts the origin out of the updater's settings, the other checks a folder and has GIO open
 * it. Nothing is kept between calls.
 */
#include "commands/log_commands.h"

#include <array>
#include <filesystem>
#include <memory>
#include <system_error>

#include <gio/gio.h>

#include "common/files.h"
#include "common/names.h"
#include "config/activity_log_entry.h"
#include "logging/activity_log.h"
#include "logging/log_reader.h"
#include "logging/logging.h"

namespace tessaroke::commands {
namespace {

// The names accepted besides the provider ids. A new system log has to be entered here before
// get_provider_logs will read it.
constexpr std::array<std::string_view, 6> kSystemLogs{"app", "system", "database", "upload-queue", "updater", "events"};

// GLib memory goes back through GLib's own functions. unique_ptr calls a deleter only for a
// non-null pointer, so neither deleter tests for null.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

// The name becomes a file name in the logs folder: only the known logs are read.
Result<void> check_log_name(std::string_view name) {
    if (common::is_provider_id(name)) {
        return {};
    }
    for (std::string_view system : kSystemLogs) {
        if (name == system) {
            return {};
        }
    }
    return fail(fmt::format("Unknown log: {}", name));
}

}  // namespace

CommandResult add_activity_log_command(const Call& call) {
    const auto entry = TRY(call.record<config::ActivityLogEntry>("entry", config::activity_log_entry_from_json));
    TRY(logging::add_activity_log(entry));
    return nullptr;
}

CommandResult get_activity_logs_command(const Call& call) {
    const auto limit = TRY(call.optional_count("limit"));
    return nlohmann::ordered_json(TRY(logging::get_activity_logs(limit)));
}

CommandResult get_provider_logs(const Call& call) {
    const std::string provider = TRY(call.text("provider"));
    const auto max_lines = TRY(call.optional_count("maxLines"));
    TRY(check_log_name(provider));
    return nlohmann::ordered_json(TRY(logging::read_provider_logs(provider, max_lines)));
}

CommandResult log_updater_event_command(const Call& call) {
    const std::string level = TRY(call.text("level"));
    const std::string message = TRY(call.text("message"));
    auto details = TRY(call.optional_json("details"));
    // The log's name is fixed here: the caller chooses level, message and details, but not which
    // log receives them.
    TRY(logging::log_provider_event("updater", level, message, std::move(details)));
    return nullptr;
}

CommandResult get_update_host(const Call& call) {
    // Read from the updater's own settings, so the record names the host really checked.
    const auto& settings = call.app().context().plugins;
    const auto updater = settings.find("updater");
    if (updater != settings.end() && updater->is_object()) {
        const auto endpoints = updater->find("endpoints");
        // Emptiness is tested before front(), which is undefined on an empty array. Only the first
        // endpoint is looked at.
        if (endpoints != updater->end() && endpoints->is_array() && !endpoints->empty() &&
            endpoints->front().is_string()) {
            const std::string endpoint = endpoints->front().get<std::string>();
            const std::size_t scheme = endpoint.find("://");
            if (scheme != std::string::npos) {
                return endpoint.substr(0, endpoint.find('/', scheme + 3));
            }
        }
    }
    return fail("no update endpoint is configured");
}

CommandResult open_folder_in_os(const Call& call) {
    const std::string text = TRY(call.path("path"));
    const std::filesystem::path path(text);
    // Only a folder that is there is handed on: the opener would otherwise pick a program by
    // the file's type and run it.
    if (!path.is_absolute()) {
        return fail(fmt::format("Failed to open folder: {} is not an absolute path", common::quote_path(path)));
    }
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined is answered like one
    // that does not exist.
    if (!std::filesystem::is_directory(path, error) || error) {
        return fail(fmt::format("Failed to open folder: {} is not an existing folder", common::quote_path(path)));
    }
    GError* raw_error = nullptr;
    std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, &raw_error));
    // Takes ownership only after the call, since GLib writes through the raw pointer. It holds
    // null when the conversion succeeded.
    std::unique_ptr<GError, GErrorFree> uri_error(raw_error);
    if (!uri) {
        return fail(fmt::format("Failed to open folder: {}", uri_error ? uri_error->message : "invalid path"));
    }
    // GLib expects the error pointer to be null on entry; an earlier error would already belong to
    // `uri_error`.
    raw_error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw_error);
    std::unique_ptr<GError, GErrorFree> launch_error(raw_error);
    if (!launched) {
        return fail(fmt::format("Failed to open folder: {}", launch_error ? launch_error->message : "no opener"));
    }
    return nullptr;
}

}  // namespace tessaroke::commands
