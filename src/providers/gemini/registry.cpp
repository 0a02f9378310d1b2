/*
 * Reads and writes a small JSON map from project folder name to working folder, display name and
 * time last seen. Loading finds the path, reads the text and hands it to a strict parse that
 * yields either the full map or the first error. Updating touches the map in memory alone, so a
 * change reaches the disk only through a later save. A save writes just what the map holds, so
 * entries on disk that were not loaded first are lost.
 */
#include "providers/gemini/registry.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "common/time.h"
#include "config/config.h"

namespace tessaroke::providers::gemini::registry {
namespace {

using json = nlohmann::json;

// Expects an object, which the caller checks first. An absent key and a value of another type give
// different errors; a null counts as the wrong type, not as missing.
Result<std::string> entry_text(const json& entry, std::string_view key) {
    const auto found = entry.find(key);
    if (found == entry.end()) {
        return fail(fmt::format("missing field `{}`", key));
    }
    if (!found->is_string()) {
        return fail(fmt::format("invalid type: {}, expected a string", tessaroke::common::describe_value(*found)));
    }
    return found->get<std::string>();
}

Result<GeminiProjectRegistry> parse(std::string_view text) {
    // This program's own file: read strictly, so a repeated key makes it unreadable and the
    // registry is built again from the folders.
    const json document = TRY(tessaroke::common::parse_strict(text));
    if (!document.is_object()) {
        return fail(fmt::format("invalid type: {}, expected struct GeminiProjectRegistry",
                                tessaroke::common::describe_value(document)));
    }
    const auto projects = document.find("projects");
    if (projects == document.end()) {
        return fail("missing field `projects`");
    }
    if (!projects->is_object()) {
        return fail(fmt::format("invalid type: {}, expected a map", tessaroke::common::describe_value(*projects)));
    }
    GeminiProjectRegistry registry;
    // One bad entry fails the whole parse, so a caller never gets a partly filled registry.
    // Unknown keys inside an entry are ignored and do not survive the next save.
    for (const auto& [hash, entry] : projects->items()) {
        if (!entry.is_object()) {
            return fail(fmt::format("invalid type: {}, expected struct GeminiProjectEntry",
                                    tessaroke::common::describe_value(entry)));
        }
        registry.projects[hash] = GeminiProjectEntry{TRY(entry_text(entry, "cwd")), TRY(entry_text(entry, "name")),
                                                     TRY(entry_text(entry, "lastSeen"))};
    }
    return registry;
}

}  // namespace

Result<std::filesystem::path> GeminiProjectRegistry::get_registry_path() {
    return TRY(config::get_config_dir()) / "providers" / "gemini-code-projects.json";
}

Result<GeminiProjectRegistry> GeminiProjectRegistry::load() {
    const auto path = TRY(get_registry_path());
    std::error_code error;
    // A failed existence check also gives an empty registry; only errors after this point, in
    // reading or parsing, reach the caller.
    if (!std::filesystem::exists(path, error) || error) {
        return GeminiProjectRegistry{};
    }
    const std::string text = TRY(tessaroke::common::read_utf8_text(path));
    return parse(text);
}

Result<void> GeminiProjectRegistry::save() const {
    const auto path = TRY(get_registry_path());
    std::error_code error;
    // Folders already there are no error, so this also serves repeated saves.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return fail(error.message());
    }
    // The ordered type keeps insertion order: "cwd", "name", "lastSeen". The plain json type would
    // sort the keys and put "lastSeen" before "name".
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    for (const auto& [hash, entry] : projects) {
        entries[hash] = {{"cwd", entry.cwd}, {"name", entry.name}, {"lastSeen", entry.last_seen}};
    }
    const nlohmann::ordered_json document{{"projects", std::move(entries)}};
    return tessaroke::common::write_file_atomic(path, tessaroke::common::dump_pretty(document), 0600);
}

// The entry is replaced whole, so an empty cwd or name passed here overwrites an earlier value.
void GeminiProjectRegistry::update_project(std::string_view project_hash, std::string_view cwd, std::string_view name) {
    projects[std::string(project_hash)] = GeminiProjectEntry{
        std::string(cwd), std::string(name), tessaroke::common::format_rfc3339_auto(std::chrono::system_clock::now())};
}

}  // namespace tessaroke::providers::gemini::registry
