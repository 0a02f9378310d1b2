#pragma once
// What the project listing once worked out for each Gemini CLI project folder, kept in
// ~/.tessaroke/providers/gemini-code-projects.json so later listings need not read sessions.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::providers::gemini::registry {

struct GeminiProjectEntry {
    std::string cwd;
    std::string name;
    std::string last_seen;  // "lastSeen": RFC 3339 UTC, "+00:00"
};

struct GeminiProjectRegistry {
    // Project folder name -> entry.
    std::map<std::string, GeminiProjectEntry> projects;

    // The data folder's providers/gemini-code-projects.json; creates nothing.
    static Result<std::filesystem::path> get_registry_path();
    // A missing file is an empty registry; a file that cannot be read or parsed is an error.
    static Result<GeminiProjectRegistry> load();
    // Pretty JSON ("cwd", "name", "lastSeen" per entry), written whole and atomically, 0600.
    Result<void> save() const;
    // Inserts or replaces the entry, stamped now.
    void update_project(std::string_view project_hash, std::string_view cwd, std::string_view name);
};

}  // namespace tessaroke::providers::gemini::registry
