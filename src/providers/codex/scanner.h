#pragma once
// What Codex keeps on disk, on demand: the projects of its config.toml, and every rollout of
// the chosen projects (live, archived and compressed ones), each converted into its canonical
// file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_config.h"
#include "providers/codex/types.h"
#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::codex {

// The projects of the Codex home's config.toml (`home_directory`, "~" expanded, when it exists,
// else ~/.codex), newest folder first; no config.toml gives none. "Codex home directory not
// found. Tried: {home}" names the argument as passed; "Failed to read Codex config: {e}",
// "Failed to parse Codex config: {e}".
Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory);

}  // namespace tessaroke::providers::codex

namespace tessaroke::providers::codex::scanner {

// The rollout files below `folder` (".jsonl", and ".jsonl.zst" without a plain twin), a
// folder's contents before the files after it; links to folders are followed once each, so a
// cycle ends. "Failed to read directory {folder}: {e}" when a folder cannot be listed.
Result<void> find_session_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& found);

// Every rollout below <home>/sessions and <home>/archived_sessions whose project (the last
// component of its first line's "cwd") is selected (all when `selected` is absent), converted
// into its canonical file. A rollout that fails is logged as WARN and left out.
Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(
    const std::filesystem::path& home, const std::optional<std::vector<std::string>>& selected);

// The project name of a working folder: its last component, "unknown" when there is none or
// it is not valid UTF-8.
std::string project_name_of(const std::optional<std::string>& cwd);

}  // namespace tessaroke::providers::codex::scanner
