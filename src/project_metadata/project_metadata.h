#pragma once
// The project a working folder belongs to, from its manifests and its repository configuration.
// Reads a few files; runs nothing, writes and logs nothing. Keeps no state, except the answers a
// scan asks to have remembered for its own length (ScanCache).

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The last component of a folder text, trailing "/" and "/." passed over ("/work/app/" gives
// "app"); none when that is empty, "." or "..", or not valid UTF-8.
std::optional<std::string> folder_name(std::string_view cwd);

// Answers of extract_project_metadata_or_name remembered for one scan, by the folder text: a
// scan asks about the same few folders for thousands of sessions, and takes a folder's
// manifests as they were when it first asked. Shared by the scan's threads.
class ScanCache {
public:
    Result<ProjectMetadata> extract_or_name(std::string_view cwd);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, Result<ProjectMetadata>> answers_;
};

// While one lives, extract_project_metadata_or_name on the thread that made it answers from
// `cache`; the scope before it is back when it ends.
class UsingScanCache {
public:
    explicit UsingScanCache(ScanCache& cache);
    ~UsingScanCache();
    UsingScanCache(const UsingScanCache&) = delete;
    UsingScanCache& operator=(const UsingScanCache&) = delete;

private:
    ScanCache* previous_;
};

// The SSH forms of a GitHub remote ("git@github.com:o/r", "ssh://git@github.com/o/r") in
// https form; every other text unchanged.
std::string convert_ssh_to_https(std::string_view url);

}  // namespace tessaroke::project_metadata
