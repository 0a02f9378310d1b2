#pragma once
// The project a working folder belongs to, from its manifests and its repository configuration.
// Reads a few files; runs nothing, keeps no state, writes and logs nothing.

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::project_metadata {

struct ProjectMetadata {
    std::string name;
    std::optional<std::string> git_remote_url;  // "origin", in https form for GitHub
    std::string path;                           // the folder text exactly as passed in
    std::string project_type;                   // "nodejs", "rust", "python", "go" or "generic"
};

Result<ProjectMetadata> extract_project_metadata(std::string_view cwd);

// The same for a folder that exists; for one that is gone (or is no folder: a deleted
// worktree, a session copied from another machine) the plain-folder answer from the text
// alone: its last component as name, type "generic", no remote. Fails only when the text has
// no usable last component ("Invalid directory name") or is no path at all.
Result<ProjectMetadata> extract_project_metadata_or_name(std::string_view cwd);

// The SSH forms of a GitHub remote ("git@github.com:o/r", "ssh://git@github.com/o/r") in
// https form; every other text unchanged.
std::string convert_ssh_to_https(std::string_view url);

}  // namespace tessaroke::project_metadata
