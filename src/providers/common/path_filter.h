#pragma once
// The tests provider watchers make of a changed path before they look at the file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fswatch/fswatch.h"

namespace tessaroke::providers::common::path_filter {

// A creation or a modification; a rename within the watched tree counts as a modification of
// its new path. Removals and rescans are not changes of a file.
bool is_change(fswatch::EventKind kind);

// The file name starts with "." (tested only when it is non-empty valid UTF-8).
bool has_hidden_name(const std::filesystem::path& path);

// The extension is exactly `extension`, given without its dot ("jsonl"); case matters.
bool has_extension(const std::filesystem::path& path, std::string_view extension);

// The file name starts with `prefix` and ends with `suffix` (valid UTF-8 names only).
bool name_has_affixes(const std::filesystem::path& path, std::string_view prefix, std::string_view suffix);

// The components of `path` below `base`, compared component by component; nothing when `path`
// does not lie under `base` (or is `base` itself).
std::optional<std::vector<std::filesystem::path>> components_below(const std::filesystem::path& path,
                                                                   const std::filesystem::path& base);

// The first component below `base` as text, when the path lies under it and that component is
// valid UTF-8.
std::optional<std::string> first_component_below(const std::filesystem::path& path,
                                                 const std::filesystem::path& base);

// Whether something is at the path, or a folder (links followed); any failure to look counts as no.
bool exists(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);


// The file name without its extension; nothing when it is missing or not valid UTF-8.
std::optional<std::string> stem(const std::filesystem::path& path);
// The same, "unknown" when there is none.
std::string stem_or_unknown(const std::filesystem::path& path);

}  // namespace tessaroke::providers::common::path_filter
