#pragma once
// Descriptors and the system calls made on them, wrapped once. A descriptor is owned by a
// UniqueFd, closed with its scope; each call gives its value or the errno it failed with, so
// that every caller still words its own message and can tell one errno from another.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "result.h"

namespace tessaroke::common {

// Movable, so that a walk down a folder tree can hand each opened folder on to the next step.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The errno a system call failed with.
struct SysError {
    int code = 0;
    // The system's text for it ("No such file or directory").
    std::string text() const;
    bool operator==(const SysError&) const = default;
};

template <typename T = void>
using SysResult = std::expected<T, SysError>;

// The result as a Result, a failure worded by `describe(SysError)`: one line with TRY.
template <typename T, typename Describe>
Result<T> described(SysResult<T>&& result, Describe&& describe) {
    if (!result) {
        return fail(describe(result.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The same worded as the system's text alone, for errors that are the bare reason.
template <typename T>
Result<T> described(SysResult<T>&& result) {
    return described(std::move(result), [](const SysError& error) { return error.text(); });
}

// The calls. Reads, writes and locks go on after an interruption (EINTR); nothing else retries.
SysResult<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
SysResult<UniqueFd> openat(int folder, const char* name, int flags, mode_t mode = 0);
// mkstemp: `name_template` ends in "XXXXXX" and is filled in; the file is created 0600.
SysResult<UniqueFd> make_temp_file(std::string& name_template);
// A file with no name in `folder` (O_TMPFILE), open for writing and created 0600; it is gone
// when closed unless link_open_file names it first.
SysResult<UniqueFd> open_unnamed_file(const std::filesystem::path& folder);
// Gives the open file `fd` the name `to` (linkat through /proc/self/fd); EEXIST when `to` is taken.
SysResult<void> link_open_file(int fd, const std::filesystem::path& to);
SysResult<struct stat> fstat(int fd);
SysResult<struct stat> fstatat(int folder, const char* name, int flags);
SysResult<void> fchmod(int fd, mode_t mode);
SysResult<void> fsync(int fd);
SysResult<void> ftruncate(int fd, std::uint64_t size);
SysResult<void> flock(int fd, int operation);
// One read: the count read, 0 at the end of the file.
SysResult<std::size_t> read(int fd, std::span<char> buffer);
SysResult<std::size_t> pread(int fd, std::span<char> buffer, std::uint64_t offset);
// All of `bytes`, going on after short writes.
SysResult<void> write_all(int fd, std::string_view bytes);
// Appends all that is left to read.
SysResult<void> read_all(int fd, std::string& out);
// Closes now and says whether it worked: the last word on a write that the file system may
// have delayed. Leaving a UniqueFd to its scope ignores that answer.
SysResult<void> close(UniqueFd fd);
SysResult<void> mkdir(const std::filesystem::path& path, mode_t mode);
SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tessaroke::common
