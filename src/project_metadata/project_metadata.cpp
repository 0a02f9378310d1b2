/*
 * Turns a working folder's path into a project name, a project type and the URL of its git origin.
 * Full extraction requires an existing directory, tries the manifests in a fixed order until one
 * yields a name, and falls back to the last component of the path. The lenient entry also accepts
 * a path that is not a directory and then answers from its text alone. That entry goes through the
 * scan cache installed on the calling thread, if there is one, so repeated questions about a
 * folder are not probed again.
 */
#include "project_metadata/project_metadata.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/files.h"
#include "common/json.h"
#include "common/names.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tessaroke::project_metadata {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGithubHost = "github.com";
constexpr std::uintmax_t kMaxGitConfigBytes = 1024 * 1024;

struct Detected {
    std::string name;
    std::string_view type;
};

// Drops the reason for a failure, so an unreadable manifest is treated like a missing one and
// detection moves on to the next kind.
std::optional<std::string> read_text(const fs::path& path) {
    auto text = tessaroke::common::read_utf8_text(path);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// The lines are views into the caller's text, which must stay alive while they are used. Trimming
// lets the scanners below ignore indentation and a trailing carriage return.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> lines = tessaroke::common::split_lines(text);
    for (auto& line : lines) {
        line = tessaroke::common::trim_unicode_space(line);
    }
    return lines;
}

// The text between the first "=" and the next one (or the end), trimmed; quotes stripped.
std::string_view manifest_value(std::string_view line) {
    // Relies on the caller having found an "=": without one, npos + 1 wraps to 0 and the whole
    // line would be taken as the value.
    std::string_view value = line.substr(line.find('=') + 1);
    value = value.substr(0, value.find('='));
    value = tessaroke::common::trim_unicode_space(value);
    while (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
    }
    while (!value.empty() && value.back() == '"') {
        value.remove_suffix(1);
    }
    while (!value.empty() && value.front() == '\'') {
        value.remove_prefix(1);
    }
    while (!value.empty() && value.back() == '\'') {
        value.remove_suffix(1);
    }
    return value;
}

bool is_name_line(std::string_view line) {
    return line.starts_with("name") && line.find('=') != std::string_view::npos;
}

std::optional<std::string> package_json_name(const fs::path& folder) {
    const auto text = read_text(folder / "package.json");
    if (!text) {
        return std::nullopt;
    }
    const auto value = tessaroke::common::parse_strict(*text);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const auto name = value->find("name");
    if (name == value->end() || !name->is_string()) {
        return std::nullopt;
    }
    return name->get<std::string>();  // as stored: not trimmed, empty accepted
}

// The package's own name only: a `name` in another table (a dependency, a binary target)
// never names the project.
std::optional<std::string> cargo_toml_name(const fs::path& folder) {
    const auto text = read_text(folder / "Cargo.toml");
    if (!text) {
        return std::nullopt;
    }
    std::optional<std::string> name;
#if TOML_EXCEPTIONS
    // toml++ reports a syntax error by throwing or through its parse result, depending on how it
    // is configured; both branches then give up on this manifest.
    try {
        const toml::table table = toml::parse(*text);
        // Looking up an absent table or key gives an empty node rather than an error, so a
        // manifest without [package] simply yields no name.
        name = table["package"]["name"].value<std::string>();
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
#else
    const toml::parse_result parsed = toml::parse(*text);
    if (!parsed) {
        return std::nullopt;
    }
    name = parsed.table()["package"]["name"].value<std::string>();
#endif
    if (!name || name->empty()) {
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> pyproject_name(const fs::path& folder) {
    const auto text = read_text(folder / "pyproject.toml");
    if (!text) {
        return std::nullopt;
    }
    bool in_section = false;
    for (const std::string_view line : trimmed_lines(*text)) {
        if (line.empty()) {
            continue;
        }
        if (line == "[project]" || line == "[tool.poetry]") {
            in_section = true;
        } else if (line.starts_with('[')) {
            // Any other header closes the section, subtables included: a name under
            // [project.scripts] is not taken for the project's.
            in_section = false;
        } else if (in_section && is_name_line(line)) {
            const std::string_view value = manifest_value(line);
            // An empty value does not end the search; a later name line, perhaps in the other
            // accepted section, can still answer.
            if (!value.empty()) {
                return std::string(value);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> go_mod_name(const fs::path& folder) {
    const auto text = read_text(folder / "go.mod");
    if (!text) {
        return std::nullopt;
    }
    for (const std::string_view line : trimmed_lines(*text)) {
        if (!line.starts_with("module ")) {
            continue;
        }
        const std::string_view module = tessaroke::common::trim_unicode_space(line.substr(7));
        const std::size_t slash = module.rfind('/');
        // Only the last path element names the project: "module example/team/tool" gives "tool",
        // and a module path without a slash is used whole.
        return std::string(slash == std::string_view::npos ? module : module.substr(slash + 1));
    }
    return std::nullopt;
}


Result<Detected> detect_name(const fs::path& folder, std::string_view cwd) {
    if (auto name = package_json_name(folder)) {
        return Detected{std::move(*name), "nodejs"};
    }
    if (auto name = cargo_toml_name(folder)) {
        return Detected{std::move(*name), "rust"};
    }
    if (auto name = pyproject_name(folder)) {
        return Detected{std::move(*name), "python"};
    }
    if (auto name = go_mod_name(folder)) {
        return Detected{std::move(*name), "go"};
    }
    if (auto name = folder_name(cwd)) {
        return Detected{std::move(*name), "generic"};
    }
    return fail("Invalid directory name");
}

std::optional<std::string> origin_url(const fs::path& folder) {
    const fs::path config = folder / ".git" / "config";
    std::error_code error;
    // Where .git is itself a file, as in a linked worktree, no config lies beneath it and the
    // project is reported without a remote.
    if (!fs::is_regular_file(config, error)) {
        return std::nullopt;
    }
    // The size is checked before reading so that an oversized config is never loaded; a file of
    // exactly 1 MiB is still accepted.
    const std::uintmax_t size = fs::file_size(config, error);
    if (error || size > kMaxGitConfigBytes) {
        return std::nullopt;
    }
    const auto text = read_text(config);
    if (!text) {
        return std::nullopt;
    }
    bool in_origin = false;
    for (const std::string_view line : trimmed_lines(*text)) {
        // The origin header has to be tested before the general "[" case, which would otherwise
        // treat it as the end of a section and never enter it.
        if (line.starts_with("[remote \"origin\"]") || line.starts_with("[remote 'origin']")) {
            in_origin = true;
        } else if (!in_origin) {
            continue;
        } else if (line.starts_with('[')) {
            in_origin = false;
        } else if (line.starts_with("url") && line.find('=') != std::string_view::npos) {
            // Everything after the first "=": URLs may carry "=" in their query.
            const std::string_view value = tessaroke::common::trim_unicode_space(line.substr(line.find('=') + 1));
            if (!value.empty()) {
                // The first non-empty url of the section wins. A pushurl line is not considered,
                // since the key must begin the line.
                return convert_ssh_to_https(value);
            }
        }
    }
    return std::nullopt;
}

// Not owned, and separate for each thread: a cache installed on one thread is not seen by workers
// it starts. Null means every question is probed directly.
thread_local ScanCache* active_cache = nullptr;

Result<ProjectMetadata> probe_metadata_or_name(std::string_view cwd) {
    TRY(tessaroke::common::check_path_text(cwd));
    const fs::path folder{std::string(cwd)};
    std::error_code error;
    // With an error code the check does not throw, and a failed lookup counts as "not a
    // directory". A deleted "/work/demo" therefore still gets the name "demo", type "generic" and
    // no remote.
    if (fs::is_directory(folder, error)) {
        return extract_project_metadata(cwd);
    }
    auto name = folder_name(cwd);
    if (!name) {
        return fail("Invalid directory name");
    }
    return ProjectMetadata{std::move(*name), std::nullopt, std::string(cwd), "generic"};
}

}  // namespace

Result<ProjectMetadata> ScanCache::extract_or_name(std::string_view cwd) {
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = answers_.find(std::string(cwd)); found != answers_.end()) {
            // The answer is copied into the return value before the guard releases the lock.
            return found->second;
        }
    }
    // Probed outside the lock: two threads asking at once about one new folder both probe it,
    // and get the same answer.
    auto answer = probe_metadata_or_name(cwd);
    const std::lock_guard lock(mutex_);
    // If another thread stored its answer first, try_emplace leaves that one in place and both
    // callers return it. Errors are stored as well, so a folder that failed once keeps failing for
    // as long as this cache is used.
    return answers_.try_emplace(std::string(cwd), std::move(answer)).first->second;
}

// Remembering the previous pointer lets scopes nest, with the inner cache in force until it ends.
// Scopes must end in reverse order on the thread that began them, and the cache must outlive its
// scope.
UsingScanCache::UsingScanCache(ScanCache& cache) : previous_(std::exchange(active_cache, &cache)) {}
UsingScanCache::~UsingScanCache() { active_cache = previous_; }

Result<ProjectMetadata> extract_project_metadata(std::string_view cwd) {
    // A working folder read from a transcript: a NUL would cut it short to another folder.
    TRY(tessaroke::common::check_path_text(cwd));
    const fs::path folder{std::string(cwd)};
    std::error_code error;
    if (!fs::exists(folder, error)) {
        return fail(fmt::format("Directory does not exist: {}", cwd));
    }
    if (!fs::is_directory(folder, error)) {
        return fail(fmt::format("Path is not a directory: {}", cwd));
    }
    (void)fs::canonical(folder, error);  // only the check matters; the text is used as passed
    if (error) {
        return fail(fmt::format("Failed to resolve path '{}': {}", cwd, error.message()));
    }
    Detected detected = TRY(detect_name(folder, cwd));
    ProjectMetadata metadata;
    metadata.name = std::move(detected.name);
    // A missing remote is not an error; the field just stays empty.
    metadata.git_remote_url = origin_url(folder);
    metadata.path = std::string(cwd);
    metadata.project_type = std::string(detected.type);
    return metadata;
}

Result<ProjectMetadata> extract_project_metadata_or_name(std::string_view cwd) {
    if (active_cache != nullptr) {
        return active_cache->extract_or_name(cwd);
    }
    return probe_metadata_or_name(cwd);
}

// Works on the text alone, without touching the disk or resolving links. Trailing slashes and "/."
// are peeled off repeatedly: "/work/demo/./" becomes "/work/demo/.", then "/work/demo", and gives
// "demo".
std::optional<std::string> folder_name(std::string_view cwd) {
    std::string_view rest = cwd;
    for (;;) {
        while (!rest.empty() && rest.back() == '/') {
            rest.remove_suffix(1);
        }
        if (rest.ends_with("/.")) {
            rest.remove_suffix(2);
            continue;
        }
        break;
    }
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // A path of slashes only has been reduced to nothing by now. A remaining ".." is refused
    // because the folder it stands for cannot be named from the text.
    if (last.empty() || last == "." || last == ".." || !tessaroke::common::is_valid_utf8(last)) {
        return std::nullopt;
    }
    return std::string(last);
}

// Only the prefix is exchanged, so the rest, a ".git" ending included, is kept. URLs for other
// hosts or already in https form come back unchanged.
std::string convert_ssh_to_https(std::string_view url) {
    const std::string https = fmt::format("https://{}/", kGithubHost);
    const std::string scp_like = fmt::format("git@{}:", kGithubHost);
    const std::string ssh = fmt::format("ssh://git@{}/", kGithubHost);
    if (url.starts_with(scp_like)) {
        return https + std::string(url.substr(scp_like.size()));
    }
    if (url.starts_with(ssh)) {
        return https + std::string(url.substr(ssh.size()));
    }
    return std::string(url);
}

}  // namespace tessaroke::project_metadata
