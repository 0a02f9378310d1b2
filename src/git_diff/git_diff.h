#pragma once
// The code changes of one session: the files changed between the commit checked out when the
// session started and the latest one seen during it (and, while the session is active, the
// working folder), each with its unified-diff text, line counts, language and contents.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Before this module's namespace exists: inside namespace tessaroke the bare name git_diff
// would otherwise mean the namespace, not the library's type.
#include "git/git.h"
#include "result.h"

namespace tessaroke::git_diff {

// The untracked files' share of one reply. A session folder inside a large repository (a home
// folder under version control) would otherwise send everything below it at once.
inline constexpr std::size_t kMaxUntrackedFiles = 500;
inline constexpr std::size_t kMaxUntrackedContentBytes = 5 * 1024 * 1024;

struct DiffStats {
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
};

struct FileDiff {
    std::string old_path;  // relative to the repository root; empty when the library gives none
    std::string new_path;
    std::string change_type;  // "added", "deleted", "modified" or "renamed"
    std::optional<std::string> language;
    std::vector<std::string> hunks;  // one element: the file's whole unified-diff text
    DiffStats stats;
    bool is_binary = false;
    std::optional<std::string> old_content;
    std::optional<std::string> new_content;
    // Untracked files only. The content was not read because it would pass the reply's bound.
    bool content_omitted = false;
    // On the last untracked record listed: how many further untracked files were left out.
    std::uint32_t omitted_untracked_files = 0;
};

// Members in declaration order; absent optionals as null.
void to_json(nlohmann::ordered_json& out, const DiffStats& stats);
void to_json(nlohmann::ordered_json& out, const FileDiff& diff);

// The session times are accepted and do not change the result.
Result<std::vector<FileDiff>> get_commit_diff(const std::string& cwd, const std::string& first_commit,
                                              const std::string& latest_commit, bool is_active,
                                              std::optional<std::int64_t> session_start_time,
                                              std::optional<std::int64_t> session_end_time);

// Records of one diff: untracked files first (within the bounds above), then the printed files.
// Without a new tree the new side of every file is read from the working folder `workdir`.
Result<std::vector<FileDiff>> parse_diff(git_repository* repo, ::git_diff* diff, const git_tree* old_tree,
                                         const git_tree* new_tree, const std::string& workdir);

Result<std::string> get_file_content_from_tree(git_repository* repo, const git_tree* tree, const std::string& path);
// Reads `path` below `workdir` without following any symbolic link: a link's content is its
// target path, as version control stores it, and a linked folder on the way is refused.
Result<std::string> get_file_content_from_workdir(const std::string& workdir, const std::string& path);

std::optional<std::string> detect_language(std::string_view path);

}  // namespace tessaroke::git_diff
