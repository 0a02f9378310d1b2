#pragma once
// Where a session's canonical transcript lives in the cache:
// ~/.tessaroke/sessions/<provider id>/<project folder name>/<session id>.jsonl

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::providers::common::canonical_path {

// The transcript's path, with its project folder created. Fails, touching nothing on disk,
// for a session id that is not a plain file name, with no home folder, with no `cwd`
// ("No CWD available - ...") or when no project can be worked out for `cwd`. A `cwd` that is
// gone or no folder is filed under its last component (a deleted worktree still has a name).
// The first time a run asks for a folder, the temporary files a killed writer left there
// (".<id>.jsonl.tmp-XXXXXX", older than this process) are removed.
Result<std::filesystem::path> get_canonical_path(std::string_view provider, const std::optional<std::string>& cwd,
                                                 std::string_view session_id);

// The project name made safe as one folder name: the characters / \ space * : ? " < > |
// become hyphens, then leading and trailing hyphens go. "." and ".." give the empty name
// (the transcript then sits directly in the provider folder).
std::string project_folder_name(std::string_view project_name);

// The first string "cwd" among the first 50 non-blank lines that parse as JSON, passing over
// "file-history-snapshot" records; nothing when none has one.
std::optional<std::string> extract_cwd_from_canonical_content(std::string_view content);

}  // namespace tessaroke::providers::common::canonical_path
