/*
 * Decides whether a path given as text is acceptable as a session file, and returns it in resolved
 * form with its size. validate_session_file refuses "..", resolves symbolic links, and then
 * compares the result with four folders under the home directory through is_inside. Type and size
 * are read from the resolved path, so the checks apply to the file a link leads to.
 */
#include "validation/validation.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "paths/paths.h"

namespace tessaroke::validation {
namespace {

namespace fs = std::filesystem;

using Validated = std::expected<std::pair<fs::path, std::uint64_t>, error::TessarokeError>;

std::unexpected<error::TessarokeError> refuse(std::string message) {
    return std::unexpected(error::TessarokeError::validation(std::move(message)));
}

constexpr std::array<std::string_view, 4> kAllowedRoots{".tessaroke", ".claude", ".codex", ".local/share/opencode"};

// Whole components: "~/.claude-old" is not inside "~/.claude".
bool is_inside(const fs::path& path, const fs::path& root) {
    // Walks both paths in step and succeeds once the root is used up. For the root /home/a/.codex,
    // /home/a/.codex/s matches, while /home/a/.codex2/s fails at the fourth component.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) {
            continue;  // the empty element after a trailing separator
        }
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

}  // namespace

Validated validate_session_file(std::string_view path_text) {
    const fs::path path{std::string(path_text)};
    // Tested on the path as given, because canonical() below removes such components.
    if (std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; })) {
        return refuse(fmt::format("Path contains '..' component: {}", path_text));
    }
    std::error_code error;
    // Needs an existing file. A link inside an allowed folder that points elsewhere resolves to
    // its target and is refused below.
    const fs::path resolved = fs::canonical(path, error);
    if (error) {
        return refuse(fmt::format("Failed to resolve path '{}': {}", path_text, error.message()));
    }
    const auto home = paths::home_dir();
    if (!home) {
        return refuse("Could not find home directory");
    }
    // The roots are resolved too, so a home reached through a symbolic link still matches the
    // resolved file path.
    const bool allowed = std::any_of(kAllowedRoots.begin(), kAllowedRoots.end(), [&](std::string_view name) {
        const fs::path root = *home / name;
        std::error_code root_error;
        // Unlike canonical(), this accepts a folder that does not exist, so a missing root simply
        // matches nothing.
        fs::path resolved_root = fs::weakly_canonical(root, root_error);
        if (root_error) {
            resolved_root = root;
        }
        return is_inside(resolved, resolved_root);
    });
    if (!allowed) {
        return refuse(fmt::format("Path is outside allowed directories: {}", resolved.string()));
    }
    const fs::file_status status = fs::status(resolved, error);
    if (error) {
        return refuse(fmt::format("Failed to get file metadata for '{}': {}", resolved.string(), error.message()));
    }
    // A folder, device or pipe is no session file to upload.
    if (!fs::is_regular_file(status)) {
        return refuse(fmt::format("Not a regular file: {}", resolved.string()));
    }
    const std::uintmax_t size = fs::file_size(resolved, error);
    if (error) {
        return refuse(fmt::format("Failed to get file metadata for '{}': {}", resolved.string(), error.message()));
    }
    // The limit itself passes: 104857600 bytes are accepted and 104857601 are refused.
    if (size > kMaxSessionFileSize) {
        return refuse(fmt::format("File size ({} bytes) exceeds maximum allowed size ({} bytes): {}", size,
                                  kMaxSessionFileSize, resolved.string()));
    }
    return std::pair{resolved, static_cast<std::uint64_t>(size)};
}

}  // namespace tessaroke::validation
