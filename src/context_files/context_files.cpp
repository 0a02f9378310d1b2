/*
 * Walks a folder tree and collects the files whose names are case variants of three fixed names,
 * each with its text, real path and size, leaving out what ignore rules hide. scan_context_files
 * checks the folder and hands it to a Walker, which first loads the rules that reach down from
 * above and then recurses through walk and visit. Two stacks, ignores_ and scopes_, hold the rules
 * in force for the current folder: walk pushes on entry and pops on exit, and ignored reads them
 * from the back. Trouble with a single entry is reported and skipped, and the finished list is
 * sorted.
 */
#include "context_files/context_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <sys/stat.h>

#include "common/files.h"
#include "git/git.h"
#include "common/utf8.h"
#include "context_files/ignore_rules.h"
#include "paths/paths.h"

namespace tessaroke::context_files {
namespace {

namespace fs = std::filesystem;

// Failures of single files and folders go to standard error; a closed stream is no error here.
void report(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

// Kept in lower case because is_context_file_name folds only the name it is given, not these.
constexpr std::array<std::string_view, 3> kNames{"claude.md", "agents.md", "gemini.md"};

// The Unicode lower-case form of a name equals one of the three names exactly when the name
// is an ASCII case variant of it: no other character lower-cases to these ASCII letters.
bool is_context_file_name(std::string_view name) {
    return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view wanted) {
        // The size test must come first: std::equal takes its length from `name` and would
        // otherwise read past a shorter `wanted`.
        return name.size() == wanted.size() && std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
                   const auto c = static_cast<unsigned char>(a);
                   return c < 0x80 && static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) == b;
               });
    });
}

// An empty base adds no slash, so an entry at the top of the walk is "src" and one below it
// "src/claude.md".
std::string join(std::string_view base, std::string_view name) {
    if (base.empty()) {
        return std::string(name);
    }
    return fmt::format("{}/{}", base, name);
}

// One folder's `.ignore` rules, with the folder's absolute path.
struct IgnoreLevel {
    std::string dir;
    IgnoreRules rules;
};

// The repository whose ignore rules apply below a folder of the walk.
struct RepoScope {
    git::Repository repo;
    // For a repository nested at "libs/x" this is "libs/x" and repo_prefix is empty. For the
    // enclosing repository this is empty, and repo_prefix is "app" when the scan starts in its
    // "app" folder.
    std::string walk_base;    // relative path (within the walk) of the folder the scope starts at
    std::string repo_prefix;  // that folder's path relative to the repository's working folder
};

class Walker {
public:
    Walker(fs::path root, std::string absolute_root) : root_(std::move(root)), absolute_root_(std::move(absolute_root)) {}

    // The ancestors' rules go in before walk adds its own, which keeps both stacks ordered from
    // outermost to nearest. The result is moved out, so a Walker serves for one run.
    std::vector<ContextFile> run() {
        load_ancestor_ignores();
        open_enclosing_repository();
        walk(root_, "");
        return std::move(found_);
    }

private:
    void load_ancestor_ignores() {
        // Ignore files of the folders above the scanned one count too, outermost first.
        std::vector<std::string> dirs;
        // "/" has no folder above it. Its parent_path is "/" again, so the loop below would load a
        // file that walk loads anyway.
        if (absolute_root_ == "/") {
            return;
        }
        // For "/home/u/app" this collects "/home/u", "/home" and "/", and stops there because the
        // parent of "/" is itself. The scanned folder's own file is left to walk.
        for (fs::path dir = fs::path(absolute_root_).parent_path();; dir = dir.parent_path()) {
            dirs.push_back(dir.string());
            if (dir == dir.parent_path()) {
                break;
            }
        }
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            push_ignore_file(*it);
        }
    }

    // Returns true exactly when a level was pushed, which tells walk whether to pop. A file that
    // is absent, unreadable or without patterns leaves the stack as it was.
    bool push_ignore_file(const std::string& dir) {
        const fs::path file = fs::path(dir) / ".ignore";
        std::error_code error;
        if (!fs::is_regular_file(file, error)) {
            return false;
        }
        auto text = common::read_file(file);
        if (!text) {
            report(fmt::format("Error walking directory: {}", text.error()));
            return false;
        }
        auto rules = IgnoreRules::parse(*text);
        if (rules.empty()) {
            return false;
        }
        ignores_.push_back({dir, std::move(rules)});
        return true;
    }

    void open_enclosing_repository() {
        git::ensure_init();
        git_repository* raw = nullptr;
        // The search goes upward from the scanned folder, and the flag lets it continue past a
        // mount point.
        if (git_repository_open_ext(&raw, absolute_root_.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr) != 0) {
            return;  // not inside a repository: no git ignore rules
        }
        git::Repository repo(raw);
        const char* workdir = git_repository_workdir(repo.get());
        std::error_code error;
        // Links are resolved before the comparison, so a folder reached through a link is measured
        // by its real place. A bare repository has no working folder and gives no scope.
        const fs::path canonical_root = fs::canonical(absolute_root_, error);
        if (workdir == nullptr || error) {
            return;
        }
        // With working folder "/r/" and root "/r/app" this is "app". The working folder itself
        // gives ".", stored as an empty prefix, and a result that starts with ".." lies outside
        // and gets no scope.
        const std::string relative = canonical_root.lexically_relative(fs::path(workdir)).generic_string();
        if (relative == ".." || relative.starts_with("../")) {
            return;
        }
        scopes_.push_back({std::move(repo), "", relative == "." ? std::string() : relative});
    }

    // A folder holding its own `.git` starts that repository's rules for what lies below it.
    bool enter_nested_repository(const fs::path& dir, const std::string& relative) {
        std::error_code error;
        // Existence is enough, because `.git` can also be a file that points elsewhere, as in
        // worktrees and submodules.
        if (!fs::exists(fs::symlink_status(dir / ".git", error))) {
            return false;
        }
        git_repository* raw = nullptr;
        // Unlike the open above, this one does not search upward. If it fails, the outer
        // repository's rules stay in force.
        if (git_repository_open(&raw, dir.c_str()) != 0) {
            return false;
        }
        git::Repository repo(raw);
        if (git_repository_workdir(repo.get()) == nullptr) {
            return false;
        }
        scopes_.push_back({std::move(repo), relative, ""});
        return true;
    }

    std::string absolute_of(const std::string& relative) const {
        if (relative.empty()) {
            return absolute_root_;
        }
        // The root is a special case so that the result has one leading slash; the prefix lengths
        // cut off in ignored depend on that.
        return absolute_root_ == "/" ? "/" + relative : absolute_root_ + "/" + relative;
    }

    // The first `.ignore` level with a verdict ends the search, whether it ignores or includes. A
    // "!" pattern there therefore also overrides the git rules, which are asked only when no level
    // has an opinion.
    bool ignored(const std::string& relative, bool is_dir) const {
        const std::string absolute = absolute_of(relative);
        // `.ignore` files decide first, the nearest one before those above it.
        for (auto it = ignores_.rbegin(); it != ignores_.rend(); ++it) {
            // Cuts the level's folder and one slash: for "/home/u" that is 8 characters, and
            // "/home/u/app/x" becomes "app/x". "/" already ends in its slash, so only 1 goes.
            const std::size_t skip = it->dir == "/" ? 1 : it->dir.size() + 1;
            const auto verdict = it->rules.match(std::string_view(absolute).substr(skip), is_dir);
            if (verdict != IgnoreRules::Verdict::None) {
                return verdict == IgnoreRules::Verdict::Ignore;
            }
        }
        if (scopes_.empty()) {
            return false;
        }
        // Only the innermost repository is asked; the rules of one around it stop at its border.
        const RepoScope& scope = scopes_.back();
        // With walk_base "libs/x", 7 characters go and "libs/x/doc/claude.md" becomes
        // "doc/claude.md".
        const std::string below = scope.walk_base.empty() ? relative : relative.substr(scope.walk_base.size() + 1);
        const std::string in_repo = join(scope.repo_prefix, below);
        int is_ignored = 0;
        // An error from libgit2 counts as not ignored, so the entry is kept.
        return git_ignore_path_is_ignored(&is_ignored, scope.repo.get(), in_repo.c_str()) == 0 && is_ignored == 1;
    }

    void walk(const fs::path& dir, const std::string& relative) {
        const bool pushed_ignore = push_ignore_file(absolute_of(relative));
        // The top folder is skipped here because open_enclosing_repository has already dealt with
        // it.
        const bool pushed_scope = !relative.empty() && enter_nested_repository(dir, relative);

        std::error_code error;
        // The error_code forms do not throw: a folder that can't be opened skips the loop, and one
        // that fails midway keeps what was already visited. Both then reach the report and the
        // pops below, which must run to match the pushes.
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            visit(*it, relative);
        }
        if (error) {
            report(fmt::format("Error walking directory: {}: {}", dir.string(), error.message()));
        }

        if (pushed_scope) {
            scopes_.pop_back();
        }
        if (pushed_ignore) {
            ignores_.pop_back();
        }
    }

    void visit(const fs::directory_entry& entry, const std::string& parent) {
        const std::string name = entry.path().filename().native();
        const std::string relative = join(parent, name);
        std::error_code error;
        // This looks at the entry itself, not at a link's target, so a link to a folder does not
        // pass the directory test below and can't lead the walk into a cycle.
        const fs::file_status own = entry.symlink_status(error);
        if (error) {
            report(fmt::format("Error walking directory: {}: {}", entry.path().string(), error.message()));
            return;
        }
        if (fs::is_directory(own)) {
            // A repository's own store holds no project files.
            if (name != ".git" && !ignored(relative, true)) {
                walk(entry.path(), relative);
            }
            return;
        }
        // Links to folders are never entered; a link to a file counts as that file.
        if (!fs::is_regular_file(fs::is_symlink(own) ? fs::status(entry.path(), error) : own) || error) {
            return;
        }
        // The name tests come before ignored, so the rule lookup runs only for files that could
        // count.
        if (!common::is_valid_utf8(name) || !is_context_file_name(name) || ignored(relative, false)) {
            return;
        }
        auto file = read_context_file(entry.path(), relative, name);
        if (!file) {
            report(fmt::format("Failed to read context file {}: {}", common::quote_path(entry.path()), file.error()));
            return;
        }
        found_.push_back(std::move(*file));
    }

    static Result<ContextFile> read_context_file(const fs::path& path, const std::string& relative,
                                                 const std::string& name) {
        const std::string quoted = common::quote_path(path);
        auto content = common::read_utf8_text(path);
        if (!content) {
            return fail(fmt::format("Failed to read file {}: {}", quoted, content.error()));
        }
        struct stat info {};
        // stat follows links, so the size is that of the target, like the content.
        if (::stat(path.c_str(), &info) != 0) {
            return fail(fmt::format("Failed to get metadata for {}: {}", quoted, std::strerror(errno)));
        }
        std::error_code error;
        const fs::path canonical = fs::canonical(path, error);
        if (error) {
            return fail(fmt::format("Failed to canonicalize path {}: {}", quoted, error.message()));
        }
        // Two links to one file give two records with the same file_path and different
        // relative_path. The paths go through lossy_utf8 because folder names may hold bytes that
        // are not UTF-8, which the JSON library refuses to write out.
        return ContextFile{
            .file_name = name,
            .file_path = common::lossy_utf8(canonical.native()),
            .relative_path = common::lossy_utf8(relative),
            .content = std::move(*content),
            .size = static_cast<std::uint64_t>(info.st_size),
        };
    }

    // The path as the caller gave it, used to open folders and in messages; absolute_root_ serves
    // the matching of rules.
    fs::path root_;
    std::string absolute_root_;
    std::vector<IgnoreLevel> ignores_;
    std::vector<RepoScope> scopes_;
    std::vector<ContextFile> found_;
};

}  // namespace

void to_json(nlohmann::ordered_json& out, const ContextFile& file) {
    // ordered_json keeps the order of insertion, so the lines below fix the order of the keys.
    out = nlohmann::ordered_json::object();
    out["file_name"] = file.file_name;
    out["file_path"] = file.file_path;
    out["relative_path"] = file.relative_path;
    out["content"] = file.content;
    out["size"] = file.size;
}

namespace {

// The root, or a folder strictly above the home folder (links resolved).
bool holds_the_home(const std::string& cwd) {
    std::error_code error;
    const fs::path folder = fs::canonical(cwd, error);
    if (error) {
        return false;
    }
    if (folder == folder.root_path()) {
        return true;
    }
    const auto home = paths::home_dir();
    if (!home) {
        return false;
    }
    const fs::path resolved_home = fs::canonical(*home, error);
    if (error) {
        return false;
    }
    // The slash keeps "/home/u" from counting as a parent of "/home/user". It also lets the home
    // folder itself through, since that path does not start with itself plus "/".
    const std::string inside = folder.string() + "/";
    return resolved_home.string().starts_with(inside);
}

}  // namespace

Result<std::vector<ContextFile>> scan_context_files(const std::string& cwd) {
    struct stat info {};
    // stat would stop at an embedded NUL and test a shorter path than the one given.
    if (cwd.find('\0') != std::string::npos || ::stat(cwd.c_str(), &info) != 0) {
        return fail(fmt::format("Directory does not exist: {}", cwd));
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(fmt::format("Path is not a directory: {}", cwd));
    }
    std::error_code error;
    fs::path absolute = fs::absolute(cwd, error).lexically_normal();
    if (error) {
        return fail(fmt::format("Directory does not exist: {}", cwd));
    }
    std::string absolute_root = absolute.string();
    // lexically_normal keeps a trailing slash, but absolute_of adds its own. "/" alone stays as it
    // is.
    while (absolute_root.size() > 1 && absolute_root.back() == '/') {
        absolute_root.pop_back();
    }
    if (holds_the_home(cwd)) {
        // A transcript may name "/" as its working folder: a walk from there would read the whole
        // file system.
        return fail(fmt::format("Refusing to scan {}: it holds the home folder", cwd));
    }
    auto files = Walker(fs::path(cwd), std::move(absolute_root)).run();
    // Directory iteration has no set order; sorting makes the result repeatable.
    std::stable_sort(files.begin(), files.end(),
                     [](const ContextFile& a, const ContextFile& b) { return a.relative_path < b.relative_path; });
    return files;
}

}  // namespace tessaroke::context_files
