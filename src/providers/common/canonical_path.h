#pragma once
// Where a session's canonical transcript lives in the cache:
// ~/.tessaroke/sessions/<provider id>/<project folder name>/<session id>.jsonl

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::providers::common::canonical_path {

// The project of a session that names no working folder (or one no project can be worked out
// for, such as "/") when its provider has no name of its own for it.
inline constexpr std::string_view kUnknownFolderProject = "unknown-folder";

// How a refusal to file a session whose folder was known begins (see get_canonical_path).
inline constexpr std::string_view kNoFolderThisTime = "No working folder in this reading of session";

// The transcript's path, with its project folder created. Fails, touching nothing on disk,
// for a session id that is not a plain file name or with no home folder. A `cwd` that is gone
// or no folder is filed under its last component (a deleted worktree still has a name). A
// session with no `cwd`, or one no project can be worked out for, is filed under
// `fallback_project` (the name the provider's project listing shows for it), else under
// "unknown-folder": it is kept, and moves once it names its folder. A session whose row files
// it under a working folder already never moves to a stand-in: that fails, touching nothing,
// and the caller tries again on the session's next change.
// The first time a run asks for a folder, the temporary files a killed writer left there
// (".<id>.jsonl.tmp-XXXXXX", older than this process) are removed.
Result<std::filesystem::path> get_canonical_path(std::string_view provider, const std::optional<std::string>& cwd,
                                                 std::string_view session_id, std::string_view fallback_project = {});

// The provider's folder of the cache, ~/.tessaroke/sessions/<provider id>; none without a home folder.
std::optional<std::filesystem::path> provider_folder(std::string_view provider);

// The project a session without a known working folder is filed under.
std::string fallback_project_or_unknown(std::string_view fallback_project);

// Whether a session's canonical file was filed for want of a known working folder: it names
// none, or it sits in the "unknown-folder" project.
bool is_without_known_folder(const std::optional<std::string>& cwd, const std::filesystem::path& canonical_file);

// The folder of `fallback_project` (else "unknown-folder") in the provider's cache.
std::optional<std::filesystem::path> fallback_folder(std::string_view provider, std::string_view fallback_project = {});

// Removes the copy a session left in `fallback_project`'s folder (else "unknown-folder"'s)
// before it named its working folder, unless that copy is `kept`. A failure leaves the copy.
void remove_fallback_copy(std::string_view provider, std::string_view session_id, const std::filesystem::path& kept,
                          std::string_view fallback_project = {});

// The project name made safe as one folder name: the characters / \ space * : ? " < > |
// become hyphens, then leading and trailing hyphens go. "." and ".." give the empty name
// (the transcript then sits directly in the provider folder).
std::string project_folder_name(std::string_view project_name);

// The first string "cwd" among the first 50 non-blank lines that parse as JSON, passing over
// "file-history-snapshot" records; nothing when none has one.
std::optional<std::string> extract_cwd_from_canonical_content(std::string_view content);

}  // namespace tessaroke::providers::common::canonical_path
