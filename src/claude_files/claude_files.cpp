/*
 * Gathers a project's `.claude` folder into one sorted list. The scan walks the commands, the
 * skills and then the top level, passing each matching path to a reader that loads the text, works
 * out its paths and, for commands and skills, parses the front matter. A single file that cannot
 * be read is reported on standard error and left out, while a folder that cannot be listed fails
 * the whole scan. No state is kept between calls, and the JSON writers turn absent values into
 * null.
 */
#include "claude_files/claude_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/files.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tessaroke::claude_files {
namespace {

namespace fs = std::filesystem;

// Failures of single files and folders go to standard error; a closed stream is no error here.
void report(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

// The text after the last "." of the name must be `wanted`; a name whose only "." leads it has no
// extension.
bool has_extension(const fs::path& path, std::string_view wanted) {
    const std::string name = path.filename().native();
    // Only the last dot counts and case matters: "a.b.md" has the extension "md", "A.MD" has "MD"
    // and so does not match "md", and ".md" has none because its dot is at position 0.
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == wanted;
}

// Kinds are told apart after following a symbolic link.
bool is_file_followed(const fs::path& path) {
    // The overload with an error code keeps a missing target or a refused permission from
    // throwing; a dangling link simply gives false.
    std::error_code error;
    return fs::is_regular_file(fs::status(path, error)) && !error;
}

bool is_folder_followed(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::status(path, error)) && !error;
}

// The entries of one folder; any failure to list it, or one of its entries, fails the call.
Result<std::vector<fs::path>> list_folder(const fs::path& dir, std::string_view failure) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) {
        return fail(fmt::format("{}: {}", failure, error.message()));
    }
    // A range-for would advance with ++, which throws on failure; increment(error) lets the
    // failure become a result instead. The order of entries is whatever the file system gives, so
    // callers must sort.
    for (const fs::directory_iterator end; it != end;) {
        entries.push_back(it->path());
        it.increment(error);
        if (error) {
            return fail(fmt::format("Failed to read directory entry: {}", error.message()));
        }
    }
    return entries;
}

// Takes off every double quote at both ends, then every single quote, without asking that they
// pair up. The order matters: "'a'" becomes a, but '"a"' becomes "a", since the double quotes are
// still covered during the first pass. The result is a view into the argument.
std::string_view unquote(std::string_view value) {
    const auto strip = [](std::string_view text, char quote) {
        while (!text.empty() && text.front() == quote) {
            text.remove_prefix(1);
        }
        while (!text.empty() && text.back() == quote) {
            text.remove_suffix(1);
        }
        return text;
    };
    return strip(strip(value, '"'), '\'');
}

// Reads the `key: value` lines between a first line of `---` and the next such line. Without both
// markers there is no metadata at all; with both but neither known key, the metadata exists with
// two absent members.
std::optional<ClaudeMetadata> front_matter(std::string_view content) {
    const auto lines = common::split_lines(content);
    if (lines.size() < 2 || common::trim_unicode_space(lines[0]) != "---") {
        return std::nullopt;
    }
    std::size_t closing = 1;
    while (closing < lines.size() && common::trim_unicode_space(lines[closing]) != "---") {
        ++closing;
    }
    if (closing == lines.size()) {
        return std::nullopt;
    }
    std::map<std::string_view, std::string_view> fields;
    for (std::size_t i = 1; i < closing; ++i) {
        // Splits at the first colon, so `description: Usage: run` keeps "Usage: run" as its value.
        // A line with no colon is passed over, and a repeated key keeps its last value.
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto key = common::trim_unicode_space(lines[i].substr(0, colon));
        fields[key] = unquote(common::trim_unicode_space(lines[i].substr(colon + 1)));
    }
    // The map holds only views, so the values are copied into strings before they leave the
    // function.
    const auto field = [&](std::string_view key) -> std::optional<std::string> {
        const auto found = fields.find(key);
        return found == fields.end() ? std::nullopt : std::optional(std::string(found->second));
    };
    return ClaudeMetadata{.name = field("name"), .description = field("description")};
}

// Appends the file or, when it cannot be read, reports why and leaves the list as it was, so one
// bad file does not cost the others.
void read_into(std::vector<ClaudeFile>& files, const fs::path& path, const fs::path& claude_dir, ClaudeFileType type,
               std::string_view what) {
    auto file = read_claude_file(path, claude_dir, type);
    if (!file) {
        report(fmt::format("Failed to read {} {}: {}", what, common::quote_path(path), file.error()));
        return;
    }
    files.push_back(std::move(*file));
}

// Uses the declaration order of the enumerators, so reordering them reorders the listing.
int rank(ClaudeFileType type) { return static_cast<int>(type); }

}  // namespace

void to_json(nlohmann::ordered_json& out, ClaudeFileType type) {
    switch (type) {
        case ClaudeFileType::Command: out = "command"; return;
        case ClaudeFileType::Skill: out = "skill"; return;
        case ClaudeFileType::Config: out = "config"; return;
        case ClaudeFileType::Other: out = "other"; return;
    }
    // Reached only by a value outside the enumerators, which is still written as a valid kind.
    out = "other";
}

void to_json(nlohmann::ordered_json& out, const ClaudeMetadata& metadata) {
    // A default-constructed JSON value is null, so an absent member keeps its key in the output.
    const auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
    };
    out = nlohmann::ordered_json::object();
    out["name"] = optional(metadata.name);
    out["description"] = optional(metadata.description);
}

void to_json(nlohmann::ordered_json& out, const ClaudeFile& file) {
    out = nlohmann::ordered_json::object();
    out["file_name"] = file.file_name;
    out["file_path"] = file.file_path;
    out["relative_path"] = file.relative_path;
    out["content"] = file.content;
    out["size"] = file.size;
    out["file_type"] = file.file_type;
    out["metadata"] = file.metadata ? nlohmann::ordered_json(*file.metadata) : nlohmann::ordered_json();
}

Result<std::vector<ClaudeFile>> scan_claude_files(const std::string& cwd) {
    const fs::path claude_dir = fs::path(cwd) / ".claude";
    struct stat info {};
    // The path is handed over as a C string, which ends at the first null byte: "/work", a null
    // byte and more text would be checked as "/work". Such a name gives an empty list, as does a
    // failed stat.
    if (cwd.find('\0') != std::string::npos || ::stat(claude_dir.c_str(), &info) != 0) {
        return std::vector<ClaudeFile>{};
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(fmt::format(".claude exists but is not a directory: {}", common::quote_path(claude_dir)));
    }
    std::vector<ClaudeFile> files;

    const fs::path commands = claude_dir / "commands";
    // A missing subfolder is normal and skipped; one that exists but cannot be listed ends the
    // scan with an error.
    if (is_folder_followed(commands)) {
        for (const auto& entry : TRY(list_folder(commands, "Failed to read commands directory"))) {
            if (is_file_followed(entry) && has_extension(entry, "md")) {
                read_into(files, entry, claude_dir, ClaudeFileType::Command, "command file");
            }
        }
    }

    const fs::path skills = claude_dir / "skills";
    if (is_folder_followed(skills)) {
        for (const auto& entry : TRY(list_folder(skills, "Failed to read skills directory"))) {
            // Skills sit one level down, as in skills/demo/SKILL.md; other files in a skill's
            // folder are not listed.
            const fs::path skill = entry / "SKILL.md";
            if (is_folder_followed(entry) && is_file_followed(skill)) {
                read_into(files, skill, claude_dir, ClaudeFileType::Skill, "skill file");
            }
        }
    }

    // The two passes over the top level do not descend, and the kind follows from the extension
    // alone.
    for (const auto& entry : TRY(list_folder(claude_dir, "Failed to read .claude directory"))) {
        if (is_file_followed(entry) && has_extension(entry, "json")) {
            read_into(files, entry, claude_dir, ClaudeFileType::Config, "config file");
        }
    }
    for (const auto& entry : TRY(list_folder(claude_dir, "Failed to read .claude directory"))) {
        if (is_file_followed(entry) && has_extension(entry, "md")) {
            read_into(files, entry, claude_dir, ClaudeFileType::Other, "file");
        }
    }

    std::stable_sort(files.begin(), files.end(), [](const ClaudeFile& a, const ClaudeFile& b) {
        if (a.file_type != b.file_type) {
            return rank(a.file_type) < rank(b.file_type);
        }
        return a.relative_path < b.relative_path;
    });
    return files;
}

// Gives a complete record or an error naming the step that failed; no partly filled record comes
// back.
Result<ClaudeFile> read_claude_file(const fs::path& path, const fs::path& claude_dir, ClaudeFileType file_type) {
    const std::string quoted = common::quote_path(path);
    auto content = common::read_utf8_text(path);
    if (!content) {
        return fail(fmt::format("Failed to read file {}: {}", quoted, content.error()));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return fail(fmt::format("Failed to get metadata for {}: {}", quoted, std::strerror(errno)));
    }
    // Worked out from the text of the paths without resolving links. For /p/.claude, the path
    // /p/.claude/commands/a.md gives commands/a.md, while /p/x.md gives ../x.md and is refused as
    // outside the folder.
    const fs::path relative = path.lexically_relative(claude_dir);
    if (relative.empty() || *relative.begin() == "..") {
        return fail("Failed to calculate relative path: prefix not found");
    }
    const std::string name = path.filename().native();
    // The name is kept exactly or refused, unlike the two paths below, which go through a lossy
    // conversion.
    if (!common::is_valid_utf8(name)) {
        return fail(fmt::format("Failed to get file name for {}", quoted));
    }
    std::error_code error;
    // Resolving links means this path may lie outside the `.claude` folder even though the
    // relative path is below it.
    const fs::path canonical = fs::canonical(path, error);
    if (error) {
        return fail(fmt::format("Failed to canonicalize path {}: {}", quoted, error.message()));
    }
    ClaudeFile file{
        .file_name = name,
        .file_path = common::lossy_utf8(canonical.native()),
        .relative_path = common::lossy_utf8(relative.generic_string()),
        .content = std::move(*content),
        .size = static_cast<std::uint64_t>(info.st_size),
        .file_type = file_type,
        .metadata = std::nullopt,
    };
    // Must read from the record, because the text has already been moved out of `content`.
    if (file_type == ClaudeFileType::Command || file_type == ClaudeFileType::Skill) {
        file.metadata = front_matter(file.content);
    }
    return file;
}

}  // namespace tessaroke::claude_files
