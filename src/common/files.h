#pragma once
// Whole-file reads and writes. A write goes to a new file in the same folder (one without a
// name until it is whole, where the file system allows), created with its final mode, and is
// put in place in one step: readers see the old file or the new one, never half of either, and
// a crash leaves no partial file behind.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/digest.h"
#include "common/fd.h"
#include "result.h"

namespace tessaroke::common {

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);
// The same for a file the user may keep elsewhere behind a symbolic link (a configuration file):
// the link's target is written, atomically beside it, and the link stays.
Result<void> write_file_atomic_through_link(const std::filesystem::path& path, std::string_view content,
                                            mode_t mode = 0600);
Result<std::string> read_file(const std::filesystem::path& path);
// Creates the folder and its missing parents; the folders created get `mode`.
Result<void> create_dirs(const std::filesystem::path& path, mode_t mode = 0700);

// A regular file opened for reading, with what fstat saw of it. The error is the bare reason
// (the system's text or "not a regular file"); a FIFO or device is refused without blocking.
struct OpenedFile {
    UniqueFd fd;
    struct stat info {};
};
Result<OpenedFile> open_regular_file(const std::filesystem::path& path);
// The same for the file `name` of an open folder, reached without walking a path again.
Result<OpenedFile> open_regular_file_at(int folder, const std::string& name);
// The whole content of a file opened so, bytes as they are; the error is the bare reason.
Result<std::string> read_opened_file(const OpenedFile& file);

// While one lives, every file its thread reads whole (read_opened_file, read_regular_file,
// read_utf8_text) is shown to it with the status it was opened with, so that a caller needing
// what a file held as read needs no second read of it. The newest on a thread sees the reads.
// A file read in pieces (PiecesShown) is asked about first with `wants`, as digesting its pieces
// costs a little; `digested` then gets the SHA-256 of its bytes when they covered it whole.
class ReadTap {
public:
    using Seen = std::function<void(const struct stat& info, std::string_view content)>;
    using Wants = std::function<bool(const struct stat& info)>;
    using Digested = std::function<void(const struct stat& info, const std::string& sha256)>;
    explicit ReadTap(Seen seen, Wants wants = {}, Digested digested = {});
    ~ReadTap();
    ReadTap(const ReadTap&) = delete;
    ReadTap& operator=(const ReadTap&) = delete;

    static void show(const struct stat& info, std::string_view content);
    // Reads the file `path` names, and so shows it, only when the thread's tap wants it: for a
    // small file read before the tap began whose content it still needs.
    static void show_if_wanted(const std::filesystem::path& path);

private:
    friend class PiecesShown;
    Seen seen_;
    Wants wants_;
    Digested digested_;
    ReadTap* previous_;
};

// One read of a file in pieces, shown to its thread's tap: when the tap wants the file and the
// pieces, in the order read, cover it from its start to the size it was opened with, the tap
// gets their digest at the end. A gap, a piece read again or past that size, or a read stopped
// before the end gives it nothing. Costs nothing while no tap wants files read so.
class PiecesShown {
public:
    explicit PiecesShown(int fd);
    PiecesShown(const PiecesShown&) = delete;
    PiecesShown& operator=(const PiecesShown&) = delete;

    // `bytes` read at `offset`.
    void add(std::uint64_t offset, std::string_view bytes);
    // The file's end found at `offset`.
    void ended(std::uint64_t offset);

private:
    ReadTap* tap_ = nullptr;
    struct stat info_ {};
    std::optional<Sha256> digest_;
    std::uint64_t next_ = 0;
};

// The regular files directly in a folder (links to one count), by name in byte order, with the
// folder kept open so each is reached by its name alone. The error is the bare reason when the
// folder cannot be opened; an entry the listing fails to deliver is passed over.
struct FolderFiles {
    UniqueFd fd;
    std::vector<std::string> names;
    int folder() const { return fd.get(); }
};
Result<FolderFiles> list_regular_files(const std::filesystem::path& folder);
// The same for the folder `name` in the open folder `base`: a walk over many folders of one
// parent looks each up by its name alone.
Result<FolderFiles> list_regular_files_at(int base, const char* name);

// A regular file's whole content, bytes as they are. The error is the bare reason (the system's
// text or "not a regular file"); a FIFO or device is refused without blocking or reading it.
Result<std::string> read_regular_file(const std::filesystem::path& path);
// A regular file's whole content as UTF-8 text. The error is the bare reason (the system's
// text, "not a regular file" or "stream did not contain valid UTF-8"), for callers that put it
// into a message of their own. A FIFO or device is refused without blocking or reading it.
Result<std::string> read_utf8_text(const std::filesystem::path& path);
// The same into `content`, which is replaced, its room used when it has enough (and at least
// `spare` bytes more are kept allocated past the text): a reader of file after file keeps one
// buffer rather than have new memory made ready for each file.
Result<void> read_utf8_text(const std::filesystem::path& path, std::string& content, std::size_t spare = 0);
// A path as messages show it: in double quotes, with quotes, backslashes and control
// characters escaped and invalid UTF-8 bytes as \x escapes.
std::string quote_path(const std::filesystem::path& path);
// Any text quoted the same way.
std::string quote_text(std::string_view bytes);

// Appends the content to the file (created with 0666 less the umask) in one append-mode write,
// so that lines added at once by several writers never interleave. Errors read "Failed to open
// {path}: {reason}" or "Failed to write {path}: {reason}".
Result<void> append_file(const std::filesystem::path& path, std::string_view content);
// "{the system's text} (os error {code})".
std::string os_error_message(int code);

// What identifies a file's content closely enough to tell that nobody touched it.
struct FileFacts {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;

    bool operator==(const FileFacts&) const = default;
};
FileFacts file_facts(const struct stat& info);
// The facts of the file `path` names now (links followed); nothing when it cannot be looked at.
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

// Files of lines joined by "\n" with none after the last (canonical transcripts) may grow in
// place while other threads read them. An append writes "\n" and the new lines under an
// exclusive lock on the file, and a reader takes the size under a shared one, so every size a
// reader sees ends a complete line.

// The whole lines of such a file as UTF-8 text: the bytes up to the size seen when it was
// opened, never half a line or half a character of an append under way. Errors as
// read_utf8_text gives them.
Result<std::string> read_complete_lines(const std::filesystem::path& path);

// The same text a piece at a time, for a file too large to hold whole: each piece (up to a
// megabyte, cut between characters) goes to `take` as it is read, under the file's shared
// lock. An error from `take` ends the read with it. Bytes that are not UTF-8 fail as
// read_complete_lines fails, after the pieces before them were taken.
Result<void> read_complete_lines_in_pieces(const std::filesystem::path& path,
                                           const std::function<Result<void>(std::string_view)>& take);

// Such a file opened for reads in pieces (its head and its tail, say): the size is taken once,
// as read_complete_lines takes it, and every read stays below it. A shared lock on the file is
// held while it is open, so a rewrite of the file's end waits until it is closed. Open errors as
// read_complete_lines gives them; reads check no encoding.
class CompleteLinesFile {
public:
    static Result<CompleteLinesFile> open(const std::filesystem::path& path);
    std::uint64_t size() const { return size_; }
    // Up to `length` bytes from `offset`, never past size().
    Result<std::string> read(std::uint64_t offset, std::uint64_t length) const;
    // Up to `buffer.size()` bytes from `offset` into `buffer`, never past size(); how many.
    Result<std::size_t> read_into(std::uint64_t offset, std::span<char> buffer) const;

private:
    CompleteLinesFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    UniqueFd fd_;
    std::uint64_t size_;
};

// Appends `bytes` to the file `path` names only when it is still the file `expected` describes
// (device, inode, size and modification time) and `path` still names it; nothing, with the file
// untouched, otherwise. A write that fails is cut back to the old size, so no reader keeps a
// part of it. The facts after the append.
Result<std::optional<FileFacts>> append_if_unchanged(const std::filesystem::path& path, const FileFacts& expected,
                                                     std::string_view bytes);

// The same, but the file is first cut back to its first `keep` bytes (the end of a line): for
// lines at a file's end that change in place. A reader never sees it half done, as readers
// hold the shared lock while they read. A write that fails leaves the file cut back to `keep`.
Result<std::optional<FileFacts>> replace_tail_if_unchanged(const std::filesystem::path& path,
                                                          const FileFacts& expected, std::uint64_t keep,
                                                          std::string_view bytes);

}  // namespace tessaroke::common
