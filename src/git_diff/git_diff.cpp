/*
 * Turns two revisions of a repository, and the working folder where needed, into one record per
 * changed file. get_commit_diff opens the repository, resolves the revisions and chooses what to
 * compare; parse_diff builds the records, first for untracked files, then for the files libgit2
 * prints line by line through print_line and on_line. Contents are read after the print, from a
 * tree or from the working folder. A library failure while comparing or printing ends the call
 * with a message, while a file whose content cannot be read keeps its record without it.
 */
#include "git_diff/git_diff.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <limits>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.h"
#include "git/git.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tessaroke::git_diff {
namespace {

// The library's description of the last failure on this thread.
std::string git_error_text() {
    // Must be called right after the failing call, since a later library call on this thread may
    // replace the error. The text is copied because the library owns the original.
    const git_error* error = git_error_last();
    return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string("unknown error");
}

using TreeEntry = std::unique_ptr<git_tree_entry, git::Deleter<git_tree_entry, git_tree_entry_free>>;

const std::string kRule(67, '=');

// Null means the library names no file on that side; it becomes an empty string, which file_header
// and parse_diff test for.
std::string lossy_path(const char* path) { return path == nullptr ? std::string() : common::lossy_utf8(path); }

// Folds the library's states into four words that parse_diff relies on later: "added" stops it
// from reading the old side, and "deleted" the new side.
std::string change_type_of(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED:
        case GIT_DELTA_UNTRACKED:
            return "added";
        case GIT_DELTA_DELETED:
            return "deleted";
        case GIT_DELTA_RENAMED:
            return "renamed";
        default:  // modified, copied, ignored, unmodified, type change, unreadable, conflicted
            return "modified";
    }
}

// The library sets this flag only once it has had reason to look at the content or attributes.
// During the print that has happened; for an untracked delta it may not have, so untracked_record
// also inspects the bytes.
bool new_side_is_binary(const git_diff_delta& delta) { return (delta.new_file.flags & GIT_DIFF_FLAG_BINARY) != 0; }

// With an empty old path and "a.txt", the last two lines read "--- /dev/null" and "+++ a.txt",
// both with a trailing tab. The text ends in a newline, so the first hunk header can follow
// directly.
std::string file_header(std::string_view old_path, std::string_view new_path) {
    return fmt::format("Index: {}\n{}\n--- {}\t\n+++ {}\t\n", new_path, kRule, old_path.empty() ? "/dev/null" : old_path,
                       new_path);
}

// Why a working-folder read gave no bytes.
struct ReadFailure {
    ReadFailure(std::string why, bool over = false) : reason(std::move(why)), over_limit(over) {}
    // A failed system call reads as its reason, so that TRY passes it on.
    ReadFailure(const common::SysError& error)
        : reason(error.code == ELOOP ? std::string("a symbolic link on the path is not followed") : error.text()) {}

    std::string reason;
    // Set only when the size bound stopped the read, so that untracked_record can tell a file that
    // is too large from one that cannot be read.
    bool over_limit = false;
};
using WorkdirBytes = std::expected<std::string, ReadFailure>;

// As a limit this makes the size checks below never fire, because no size_t exceeds it.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

std::unexpected<ReadFailure> read_failure(std::string reason) {
    return std::unexpected(ReadFailure{std::move(reason)});
}

// Reads until the end or until one byte past `limit`, so that a file over the limit is seen as
// such without being read whole.
common::SysResult<void> read_at_most(int fd, std::size_t limit, std::string& out) {
    char chunk[65536];
    // Testing the size first also keeps the subtraction below from wrapping under zero.
    while (out.size() <= limit) {
        const std::size_t room = limit - out.size();
        // Near the limit, asks for one byte more than fits. With a limit of 10 the first read asks
        // for 11 bytes; a 20-byte file can then leave 11 in `out`, which ends the loop and shows
        // the caller that the limit was passed. The addition cannot overflow, since `room` is
        // below 65536 in that branch.
        const std::size_t want = room < sizeof chunk ? room + 1 : sizeof chunk;
        const std::size_t n = TRY(common::read(fd, std::span(chunk, want)));
        if (n == 0) {
            break;
        }
        out.append(chunk, n);
    }
    return {};
}

// The path's components, when it names something strictly below the folder it is joined to.
std::optional<std::vector<std::string_view>> relative_components(std::string_view path) {
    std::vector<std::string_view> parts;
    // A NUL would cut the name short in the C strings handed to the system calls, so a different
    // file could be opened.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        // "src/a.cpp" gives "src" and "a.cpp"; "../a.cpp", "a//b" and "a/" give nothing. A
        // returned list therefore holds at least one part, which read_workdir_bytes counts on when
        // it takes the last one.
        if (part.empty() || part == "." || part == "..") {
            return std::nullopt;
        }
        // The parts are views into `path`, so the caller must keep that text alive while using
        // them.
        parts.push_back(part);
        if (slash == std::string_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

WorkdirBytes read_link_target(int folder, const std::string& name, std::size_t limit) {
    std::string target(256, '\0');
    for (;;) {
        // readlinkat adds no terminator and does not report a target that was cut to fit.
        const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (n < 0) {
            return std::unexpected(common::SysError{errno});
        }
        // Only a result shorter than the buffer is known to be whole. A 256-byte target fills the
        // first buffer exactly, so it is read again with 512.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);  // the target may have been cut: try again with room
    }
    if (target.size() > limit) {
        return std::unexpected(ReadFailure{"larger than the reply's bound", true});
    }
    return target;
}

// The bytes of a file below the working folder. No symbolic link is followed, so nothing
// outside the working tree is read through one: a link gives its target path instead.
WorkdirBytes read_workdir_bytes(const std::string& workdir, std::string_view path, std::size_t limit) {
    if (workdir.empty()) {  // a bare repository: never fall back to the process's own folder
        return read_failure("the repository has no working folder");
    }
    const auto parts = relative_components(path);
    if (!parts) {
        return read_failure("not a path inside the working folder");
    }
    // The working folder itself may be reached through a link; the no-follow rule starts below it.
    auto folder = TRY(common::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // O_NOFOLLOW guards only the last component of a path, so the folders are opened one at a
    // time, each relative to the one before. For "a/b/c.txt" this opens "a", then "b", and leaves
    // "c.txt" for the steps below.
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const std::string name((*parts)[i]);
        folder = TRY(common::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const std::string name(parts->back());
    auto info = TRY(common::fstatat(folder.get(), name.c_str(), AT_SYMLINK_NOFOLLOW));
    if (S_ISLNK(info.st_mode)) {
        return read_link_target(folder.get(), name, limit);
    }
    // Non-blocking, so that a FIFO in place of a file cannot stall the caller; no-follow, so
    // that a file swapped for a link since the look above is refused.
    const auto file = TRY(common::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    // Asks again through the descriptor: this describes the file actually opened, whatever the
    // name pointed to a moment ago.
    info = TRY(common::fstat(file.get()));
    // A folder can be opened read-only without an error, so it has to be turned away here, as do
    // FIFOs and devices.
    if (!S_ISREG(info.st_mode)) {
        return S_ISDIR(info.st_mode) ? std::unexpected(ReadFailure(common::SysError{EISDIR}))
                                     : read_failure("not a regular file");
    }
    const ReadFailure too_large{"larger than the reply's bound", true};
    // Turns away a file already known to be too large before any of it is read.
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
        return std::unexpected(too_large);
    }
    std::string bytes;
    TRY(read_at_most(file.get(), limit, bytes));
    if (bytes.size() > limit) {  // grew since it was looked at
        return std::unexpected(too_large);
    }
    return bytes;
}

// An untracked file's record; its content is read only while it fits in what is left of the
// bound, and a binary file carries none. Every byte read counts, kept or not, so that the work
// of a call is bounded as well as its reply.
FileDiff untracked_record(const git_diff_delta& delta, const std::string& workdir, std::size_t& bytes_left) {
    FileDiff record;
    record.new_path = lossy_path(delta.new_file.path);
    record.change_type = "added";
    record.language = detect_language(record.new_path);
    record.is_binary = new_side_is_binary(delta);
    if (delta.new_file.path != nullptr && !record.is_binary) {
        // Reads by the library's own path, not by `new_path`, whose lossy conversion may no longer
        // name the file. A failed read does not fail the call: the record stays, and only the size
        // bound marks it as omitted.
        auto bytes = read_workdir_bytes(workdir, delta.new_file.path, bytes_left);
        if (!bytes) {
            record.content_omitted = bytes.error().over_limit;
        } else {
            // Cannot wrap, since a successful read returns at most `bytes_left`. Of 5 MiB, a 3 MiB
            // file leaves 2; another 3 MiB file is then omitted and costs nothing, while a later 1
            // MiB file still fits.
            bytes_left -= bytes->size();
            // Text that is neither binary nor valid UTF-8 gets no content and no mark, because
            // JSON strings must be valid Unicode.
            if (git_blob_data_is_binary(bytes->data(), bytes->size()) != 0) {
                record.is_binary = true;
            } else if (common::is_valid_utf8(*bytes)) {
                record.new_content = std::move(*bytes);
            }
        }
    }
    // The patch text is built by hand here, as one hunk that adds the whole file. Without content
    // it is the header alone, so `hunks` still has its one element.
    std::string text = file_header("", record.new_path);
    if (record.new_content) {
        const auto lines = common::split_lines(*record.new_content);
        text += fmt::format("@@ -0,0 +1,{} @@", lines.size());
        for (const auto line : lines) {
            text += "\n+";
            text += line;
        }
        text += "\n";
        record.stats.additions = static_cast<std::uint32_t>(lines.size());
    }
    record.hunks.push_back(std::move(text));
    return record;
}

// What the line callback keeps for the whole print.
struct PrintState {
    // The record still being filled. It joins `records` only in close_open, once its text is
    // complete.
    std::optional<FileDiff> open;
    // Used only to compare addresses. The delta belongs to the diff, which must outlive the print.
    const git_diff_delta* open_delta = nullptr;
    std::string text;
    std::vector<FileDiff> records;
    std::optional<std::string> last_hunk_header;
    bool header_written = false;
    std::string failure;  // set when the callback itself failed

    // Moves the finished text and record out and leaves the state ready for the next file. Calling
    // it with nothing open does nothing, so an empty diff needs no special case.
    void close_open() {
        if (!open) {
            return;
        }
        if (!text.empty()) {
            open->hunks.push_back(std::move(text));
            // A moved-from string has no promised value, so it is emptied before the next file's
            // text is appended.
            text.clear();
        }
        records.push_back(std::move(*open));
        open.reset();
    }
};

// Adds one printed line to the open record, starting a new record when the delta changes. This
// relies on the library printing one file's lines together; otherwise a file would be split over
// several records.
void on_line(PrintState& state, const git_diff_delta& delta, const git_diff_hunk* hunk, const git_diff_line& line) {
    const std::string old_path = lossy_path(delta.old_file.path);
    const std::string new_path = lossy_path(delta.new_file.path);
    // The delta, not the path, tells one file from the next: a file replaced by a link comes as
    // a deletion and an addition of the same path, and each is a record of its own.
    const bool same_file = state.open && state.open_delta == &delta;
    if (!same_file) {
        state.close_open();
        FileDiff record;
        record.old_path = old_path;
        record.new_path = new_path;
        record.change_type = change_type_of(delta.status);
        record.language = detect_language(new_path);
        record.is_binary = new_side_is_binary(delta);
        state.open = std::move(record);
        state.open_delta = &delta;
        // Two files in a row can have the same hunk header, such as "@@ -1,3 +1,3 @@"; without
        // this the second would lose its own.
        state.last_hunk_header.reset();
        state.header_written = false;
    }
    if (!state.header_written) {
        state.text += file_header(old_path, new_path);
        state.header_written = true;
    }
    if (hunk != nullptr) {
        // The hunk comes with its lines, so its header is written only when it differs from the
        // last one. Changing b to c in a file of a, b, d gives "@@ -1,3 +1,3 @@", then " a", "-b",
        // "+c", " d", and counts one addition and one deletion.
        std::string header = fmt::format("@@ -{},{} +{},{} @@", hunk->old_start, hunk->old_lines, hunk->new_start,
                                         hunk->new_lines);
        if (state.last_hunk_header != header) {
            // Lines are stored without a final newline, so a later hunk needs one first; the first
            // hunk follows the file header, which already ends in one.
            if (!state.text.empty() && state.text.back() != '\n') {
                state.text += '\n';
            }
            state.text += header;
            state.last_hunk_header = std::move(header);
        }
    }
    const auto content = [&] {
        std::string text = common::lossy_utf8(std::string_view(line.content, line.content_len));
        // The line break is written in front of each line instead, so one kept here would leave a
        // blank line in the patch.
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    };
    switch (line.origin) {
        // These add no text, as the headers are rebuilt above from the delta and the hunk. They
        // still open a record, which is how a binary file or an empty one gets listed without any
        // hunk.
        case GIT_DIFF_LINE_CONTEXT_EOFNL:
        case GIT_DIFF_LINE_ADD_EOFNL:
        case GIT_DIFF_LINE_DEL_EOFNL:
        case GIT_DIFF_LINE_FILE_HDR:
        case GIT_DIFF_LINE_HUNK_HDR:
        case GIT_DIFF_LINE_BINARY:
            break;
        case GIT_DIFF_LINE_ADDITION:
            state.text += "\n+" + content();
            ++state.open->stats.additions;
            break;
        case GIT_DIFF_LINE_DELETION:
            state.text += "\n-" + content();
            ++state.open->stats.deletions;
            break;
        default:
            state.text += "\n " + content();
    }
}

// The C callback around on_line. A non-zero return makes git_diff_print stop and fail; parse_diff
// then reports the text left in `failure` in preference to the library's own.
int print_line(const git_diff_delta* delta, const git_diff_hunk* hunk, const git_diff_line* line, void* payload) {
    auto& state = *static_cast<PrintState*>(payload);
    try {
        on_line(state, *delta, hunk, *line);
        return 0;
    } catch (const std::exception& error) {  // out of memory: stop the print, never unwind through C
        state.failure = error.what();
        return -1;
    }
}

// Accepts any revision expression the library can parse, not only a full hash. `which` serves only
// the messages.
Result<git::Commit> find_commit(git_repository* repo, const std::string& revision, std::string_view which) {
    if (revision.find('\0') != std::string::npos) {
        return fail(fmt::format("Failed to find {} commit {}: revision contains a NUL character", which, revision));
    }
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, revision.c_str()) != 0) {
        return fail(fmt::format("Failed to find {} commit {}: {}", which, revision, git_error_text()));
    }
    const git::Object object(raw);
    git_object* peeled = nullptr;
    // A revision may name an annotated tag, which is followed here to its commit. The peeled
    // object is a separate handle, so both need an owner.
    if (git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT) != 0) {
        return fail(fmt::format("Failed to peel {} commit: {}", which, git_error_text()));
    }
    // The cast holds because the peel was asked for a commit and succeeded.
    return git::Commit(reinterpret_cast<git_commit*>(peeled));
}

Result<git::Tree> tree_of(const git_commit* commit, std::string_view which) {
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit) != 0) {
        return fail(fmt::format("Failed to get {} commit tree: {}", which, git_error_text()));
    }
    return git::Tree(tree);
}

// Compares the tree with the working folder while taking the index into account, so staged and
// unstaged changes both appear. `message` lets the callers keep their own wording for the same
// failure.
Result<git::Diff> diff_to_workdir(git_repository* repo, git_tree* tree, const git_diff_options& options,
                                  std::string_view message) {
    ::git_diff* diff = nullptr;
    if (git_diff_tree_to_workdir_with_index(&diff, repo, tree, &options) != 0) {
        return fail(fmt::format("{}: {}", message, git_error_text()));
    }
    return git::Diff(diff);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const DiffStats& stats) {
    out = nlohmann::ordered_json{{"additions", stats.additions}, {"deletions", stats.deletions}};
}

void to_json(nlohmann::ordered_json& out, const FileDiff& diff) {
    // An empty optional becomes an explicit null, so the key is present either way.
    const auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
    };
    // ordered_json keeps insertion order, so the order of these statements is the order of the
    // keys in the reply.
    out = nlohmann::ordered_json::object();
    out["old_path"] = diff.old_path;
    out["new_path"] = diff.new_path;
    out["change_type"] = diff.change_type;
    out["language"] = optional(diff.language);
    out["hunks"] = diff.hunks;
    out["stats"] = diff.stats;
    out["is_binary"] = diff.is_binary;
    out["old_content"] = optional(diff.old_content);
    out["new_content"] = optional(diff.new_content);
    out["content_omitted"] = diff.content_omitted;
    out["omitted_untracked_files"] = diff.omitted_untracked_files;
}

// Equal revisions compare that commit with the working folder, whether the session is active or
// not. Different ones compare the two commits, and an active session merges in what the working
// folder changed since the latest.
Result<std::vector<FileDiff>> get_commit_diff(const std::string& cwd, const std::string& first_commit,
                                              const std::string& latest_commit, bool is_active,
                                              std::optional<std::int64_t> /*session_start_time*/,
                                              std::optional<std::int64_t> /*session_end_time*/) {
    git::ensure_init();
    // A working folder below the repository's top finds its repository upward, as recording a
    // detected session does; paths and working-folder reads are then relative to the top.
    if (cwd.find('\0') != std::string::npos) {
        return fail(fmt::format("Failed to open git repository at {}: path contains a NUL character", cwd));
    }
    git_repository* raw_repo = nullptr;
    if (git_repository_open_ext(&raw_repo, cwd.c_str(), 0, nullptr) != 0) {
        return fail(fmt::format("Failed to open git repository at {}: {}", cwd, git_error_text()));
    }
    // Declared before the commits, trees and diffs taken from it, so that it is destroyed after
    // them.
    const git::Repository repo(raw_repo);
    // Null for a bare repository. The empty string it becomes is what read_workdir_bytes refuses,
    // so contents are then missing but the diff can still be returned.
    const char* workdir_raw = git_repository_workdir(repo.get());
    const std::string workdir = workdir_raw == nullptr ? std::string() : std::string(workdir_raw);

    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.context_lines = 3;
    // Recursing lists the files inside an untracked folder rather than the folder alone. Their
    // content is not asked for, so the patch print passes over them and parse_diff builds their
    // records itself.
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;

    const auto first = TRY(find_commit(repo.get(), first_commit, "first"));
    // Compares the text given, not the commits: "HEAD" and the full hash of the same commit take
    // the longer way below.
    if (first_commit == latest_commit) {
        auto first_tree = TRY(tree_of(first.get(), "first"));
        auto diff = TRY(diff_to_workdir(repo.get(), first_tree.get(), options,
                                        is_active ? "Failed to create diff to working directory"
                                                  : "Failed to create tree to workdir diff"));
        return parse_diff(repo.get(), diff.get(), first_tree.get(), nullptr, workdir);
    }

    const auto latest = TRY(find_commit(repo.get(), latest_commit, "latest"));
    auto first_tree = TRY(tree_of(first.get(), "first"));
    auto latest_tree = TRY(tree_of(latest.get(), "latest"));
    ::git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_tree(&raw_diff, repo.get(), first_tree.get(), latest_tree.get(), &options) != 0) {
        return fail(fmt::format("Failed to create diff: {}", git_error_text()));
    }
    const git::Diff diff(raw_diff);
    if (!is_active) {
        return parse_diff(repo.get(), diff.get(), first_tree.get(), latest_tree.get(), workdir);
    }
    auto work = TRY(diff_to_workdir(repo.get(), latest_tree.get(), options, "Failed to create working directory diff"));
    // Merges into `diff` itself: a file changed in both spans keeps its old side from the first
    // commit and takes its new side from the working folder. That is why the null new tree is
    // passed below.
    if (git_diff_merge(diff.get(), work.get()) != 0) {
        return fail(fmt::format("Failed to merge diffs: {}", git_error_text()));
    }
    return parse_diff(repo.get(), diff.get(), first_tree.get(), nullptr, workdir);
}

// The order of the steps matters: untracked records come first, and their count marks where the
// printed ones begin, so the content pass at the end skips them and their bound stays in force.
Result<std::vector<FileDiff>> parse_diff(git_repository* repo, ::git_diff* diff, const git_tree* old_tree,
                                         const git_tree* new_tree, const std::string& workdir) {
    std::vector<FileDiff> records;
    std::size_t bytes_left = kMaxUntrackedContentBytes;
    std::uint32_t omitted = 0;
    const std::size_t count = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        if (delta == nullptr || delta->status != GIT_DELTA_UNTRACKED) {
            continue;
        }
        // Past the bound files are only counted, not read. With 503 untracked files, 500 are
        // listed and the last of them reports 3 omitted.
        if (records.size() == kMaxUntrackedFiles) {
            ++omitted;
            continue;
        }
        records.push_back(untracked_record(*delta, workdir, bytes_left));
    }
    // A non-zero count means the list was full, so back() has a record to return.
    if (omitted > 0) {
        records.back().omitted_untracked_files = omitted;
    }
    // Untracked records already hold what their bound let them read.
    const std::size_t untracked = records.size();

    PrintState state;
    if (git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, print_line, &state) != 0) {
        return fail(fmt::format("Failed to print diff: {}", state.failure.empty() ? git_error_text() : state.failure));
    }
    // The last file has no following delta to close it; without this call it would be lost.
    state.close_open();
    for (auto& record : state.records) {
        records.push_back(std::move(record));
    }

    for (std::size_t i = untracked; i < records.size(); ++i) {
        auto& record = records[i];
        if (record.is_binary) {
            continue;
        }
        // A file that cannot be read as text simply has no content to show.
        if (!record.old_path.empty() && record.change_type != "added") {
            // The old content is looked up under the old path, which differs from the new one for
            // a renamed file.
            auto content = get_file_content_from_tree(repo, old_tree, record.old_path);
            record.old_content = content ? std::optional(std::move(*content)) : std::nullopt;
        }
        // A deleted file can still carry a path on its new side, so the change type is tested as
        // well as the path.
        if (!record.new_path.empty() && record.change_type != "deleted") {
            auto content = new_tree != nullptr ? get_file_content_from_tree(repo, new_tree, record.new_path)
                                               : get_file_content_from_workdir(workdir, record.new_path);
            record.new_content = content ? std::optional(std::move(*content)) : std::nullopt;
        }
    }
    return records;
}

Result<std::string> get_file_content_from_tree(git_repository* repo, const git_tree* tree, const std::string& path) {
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree, path.c_str()) != 0) {
        return fail(fmt::format("File not found in tree: {}", git_error_text()));
    }
    const TreeEntry entry(raw_entry);
    git_object* raw_object = nullptr;
    // Fails for a submodule, whose entry names a commit that this repository does not normally
    // hold; parse_diff then shows the file without content.
    if (git_tree_entry_to_object(&raw_object, repo, entry.get()) != 0) {
        return fail(fmt::format("Failed to get object: {}", git_error_text()));
    }
    const git::Object object(raw_object);
    // A path can also name a folder, whose object is a tree.
    if (git_object_type(object.get()) != GIT_OBJECT_BLOB) {
        return fail("Object is not a blob");
    }
    const auto* blob = reinterpret_cast<const git_blob*>(object.get());
    // A view into memory owned by `object`; the result is copied into a string before that owner
    // goes out of scope.
    const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                                 static_cast<std::size_t>(git_blob_rawsize(blob)));
    if (!common::is_valid_utf8(bytes)) {
        return fail("File content is not valid UTF-8");
    }
    return std::string(bytes);
}

Result<std::string> get_file_content_from_workdir(const std::string& workdir, const std::string& path) {
    // Unlike untracked files, the files of the printed diff are read whole, whatever their size.
    auto bytes = read_workdir_bytes(workdir, path, kNoLimit);
    if (!bytes) {
        return fail(fmt::format("Failed to read file from working directory: {}", bytes.error().reason));
    }
    if (!common::is_valid_utf8(*bytes)) {
        return fail("Failed to read file from working directory: stream did not contain valid UTF-8");
    }
    // `*bytes` is not a plain local variable, so without the move the whole content would be
    // copied.
    return std::move(*bytes);
}

// Goes by the text after the last dot of the file name, and case counts: "src/a.py" gives
// "python", while "A.PY" and "a.tar.gz" give nothing.
std::optional<std::string> detect_language(std::string_view path) {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".bash" has no language.
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    const std::string_view extension = name.substr(dot + 1);
    // The size must match the entries: too many would not compile, and too few would leave empty
    // pairs, which would match a name ending in a dot. The order is free, since no extension
    // appears twice.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kLanguages{{
        {"rs", "rust"},      {"ts", "typescript"}, {"tsx", "typescript"}, {"js", "javascript"}, {"jsx", "javascript"},
        {"py", "python"},    {"go", "go"},         {"c", "c"},            {"h", "cpp"},         {"cc", "cpp"},
        {"cpp", "cpp"},      {"cxx", "cpp"},       {"hpp", "cpp"},        {"rb", "ruby"},       {"cs", "csharp"},
        {"kt", "kotlin"},    {"sh", "bash"},       {"bash", "bash"},      {"md", "markdown"},   {"php", "php"},
        {"sql", "sql"},      {"css", "css"},       {"yml", "yaml"},       {"yaml", "yaml"},     {"xml", "xml"},
        {"java", "java"},    {"html", "html"},     {"scss", "scss"},      {"sass", "scss"},     {"json", "json"},
        {"toml", "toml"},    {"swift", "swift"},
    }};
    for (const auto& [ext, language] : kLanguages) {
        if (ext == extension) {
            return std::string(language);
        }
    }
    return std::nullopt;
}

}  // namespace tessaroke::git_diff
