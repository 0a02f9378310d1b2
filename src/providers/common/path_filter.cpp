/*
 * Tests changed paths and cuts components out of them. The name and component functions work on
 * the spelling of the path alone, so the file need not exist; only exists and is_folder ask the
 * file system. Names handed out as text are checked for UTF-8 first, and one that fails the check
 * gives no result instead of an error.
 */
#include "providers/common/path_filter.h"

#include "common/utf8.h"

namespace tessaroke::providers::common::path_filter {
namespace {

// The file name as text, when it is valid UTF-8.
std::optional<std::string> name_text(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (!tessaroke::common::is_valid_utf8(name)) {
        return std::nullopt;
    }
    return name;
}

}  // namespace

bool is_change(fswatch::EventKind kind) {
    switch (kind) {
    case fswatch::EventKind::Created:
    case fswatch::EventKind::Modified:
    case fswatch::EventKind::Renamed:
        return true;
    // With every kind listed and no default label, compilers can warn here when a new kind is
    // added.
    case fswatch::EventKind::Removed:
    case fswatch::EventKind::Rescan:
        break;
    }
    return false;
}

bool has_hidden_name(const std::filesystem::path& path) {
    const auto name = name_text(path);
    return name && !name->empty() && name->front() == '.';
}

bool has_extension(const std::filesystem::path& path, std::string_view extension) {
    // std::filesystem counts a leading dot as part of the stem (".jsonl" has no extension),
    // as does the rule the watchers follow.
    const std::string found = path.extension().string();
    // The size test also guards substr(1), which would throw on the empty string a path without
    // extension gives. For "a.jsonl" and "jsonl" the sizes are 6 and 5 + 1.
    return found.size() == extension.size() + 1 && std::string_view(found).substr(1) == extension;
}

bool name_has_affixes(const std::filesystem::path& path, std::string_view prefix, std::string_view suffix) {
    const auto name = name_text(path);
    return name && name->starts_with(prefix) && name->ends_with(suffix);
}

std::optional<std::vector<std::filesystem::path>> components_below(const std::filesystem::path& path,
                                                                   const std::filesystem::path& base) {
    // Walks both paths in step, so "/a/bc" is not taken to lie under "/a/b", as a plain prefix
    // test would have it. Neither links nor ".." are resolved. Base "/a/b/" and path "/a/b/c/d"
    // leave "c" and "d".
    auto at = path.begin();
    for (auto part = base.begin(); part != base.end(); ++part, ++at) {
        if (part->empty() && std::next(part) == base.end()) {
            break;  // a trailing separator on the base
        }
        if (at == path.end() || *at != *part) {
            return std::nullopt;
        }
    }
    std::vector<std::filesystem::path> below;
    for (; at != path.end(); ++at) {
        // A trailing separator on the path shows up as an empty last component, which names
        // nothing.
        if (!at->empty()) {
            below.push_back(*at);
        }
    }
    if (below.empty()) {
        return std::nullopt;
    }
    return below;
}

std::optional<std::string> first_component_below(const std::filesystem::path& path,
                                                 const std::filesystem::path& base) {
    const auto below = components_below(path, base);
    if (!below) {
        return std::nullopt;
    }
    // front() is valid because components_below never returns an empty list.
    std::string first = below->front().string();
    if (!tessaroke::common::is_valid_utf8(first)) {
        return std::nullopt;
    }
    return first;
}

std::optional<std::string> stem(const std::filesystem::path& path) {
    std::string stem = path.stem().string();
    if (stem.empty() || !tessaroke::common::is_valid_utf8(stem)) {
        return std::nullopt;
    }
    return stem;
}

std::string stem_or_unknown(const std::filesystem::path& path) { return stem(path).value_or("unknown"); }

bool exists(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload reports a failed look without throwing.
    return std::filesystem::exists(path, error) && !error;
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error) && !error;
}

}  // namespace tessaroke::providers::common::path_filter
