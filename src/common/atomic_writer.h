#pragma once
// A whole-file write made in pieces, for content too large to hold at once, with the guarantees
// of write_file_atomic (common/files.h), which is written with it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/fd.h"
#include "result.h"

namespace tessaroke::common {

// The content goes to a file without a name in the same folder where the file system has them
// (O_TMPFILE), else to a named temporary there. commit() alone puts it in place: the unnamed
// file is linked as the file when there was none, else linked under a temporary name that is
// renamed over the old file; a named temporary is renamed. Released before that, the new file
// is gone and the old file stays. Errors read as write_file_atomic's.
class AtomicFileWriter {
public:
    // While one lives, this thread's whole-file writes (these, and write_file_atomic) write
    // nothing: each compares what it is given with the file already at its path, and commits
    // only when the two are the same bytes, leaving the file as it was; otherwise the commit
    // fails. What a conversion knows after writing a file is so rebuilt for a file it wrote
    // before, without writing it again.
    class Rehearsal {
    public:
        Rehearsal();
        ~Rehearsal();
        Rehearsal(const Rehearsal&) = delete;
        Rehearsal& operator=(const Rehearsal&) = delete;
        // Whether one lives on this thread.
        static bool active();

    private:
        bool outer_;
    };

    static Result<AtomicFileWriter> open(const std::filesystem::path& path, mode_t mode = 0600);
    AtomicFileWriter(AtomicFileWriter&&) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&&) noexcept;
    ~AtomicFileWriter();

    Result<void> write(std::string_view bytes);
    // Flushes to disk and renames into place; the bytes written in all.
    Result<std::uint64_t> commit();

private:
    AtomicFileWriter(std::filesystem::path path, std::string temp, UniqueFd fd);
    SysResult<void> place_unnamed();
    std::filesystem::path path_;
    std::string temp_;  // removed on release unless committed; empty for an unnamed file
    UniqueFd fd_;
    std::uint64_t written_ = 0;
    bool rehearsed_ = false;  // fd_ is the file at the path, compared with, never written
    bool differs_ = false;
};

}  // namespace tessaroke::common
