/*
 * Turns POSIX calls on descriptors and paths into results that hold either a value or the errno.
 * Calls that only report a status go through one helper, those that yield a descriptor through
 * another that hands ownership to a UniqueFd, and reads and writes through a loop that outlasts
 * interruptions. The whole-buffer and read-to-end functions are built on that loop, so they see
 * only real errors and true counts.
 */
#include "common/fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tessaroke::common {
namespace {

// Must run straight after the failed call, since any call in between may overwrite errno.
std::unexpected<SysError> last_error() { return std::unexpected(SysError{errno}); }

SysResult<void> checked(int status) {
    if (status != 0) {
        return last_error();
    }
    return {};
}

SysResult<UniqueFd> owned(int fd) {
    if (fd < 0) {
        return last_error();
    }
    return UniqueFd(fd);
}

// Runs a read or write again while it is interrupted before any byte moved.
template <typename Call>
SysResult<std::size_t> counted(Call&& call) {
    for (;;) {
        const ssize_t n = call();
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return last_error();
        }
    }
}

}  // namespace

std::string SysError::text() const { return std::strerror(code); }

SysResult<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode) {
    return owned(::open(path.c_str(), flags, mode));
}

SysResult<UniqueFd> openat(int folder, const char* name, int flags, mode_t mode) {
    return owned(::openat(folder, name, flags, mode));
}

// mkstemp fills in the name inside the string's own buffer, so the caller finds the created path
// there.
SysResult<UniqueFd> make_temp_file(std::string& name_template) { return owned(::mkstemp(name_template.data())); }

SysResult<UniqueFd> open_unnamed_file(const std::filesystem::path& folder) {
    // O_EXCL is left out because with it the file could not be linked to a name later.
    return owned(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
}

SysResult<void> link_open_file(int fd, const std::filesystem::path& to) {
    // The prefix takes 14 characters, an int at most 11 and the terminator 1: 26 of the 32.
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW the call would try to link
    // that entry, not the open file.
    return checked(::linkat(AT_FDCWD, name, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW));
}

SysResult<struct stat> fstat(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return last_error();
    }
    return info;
}

SysResult<struct stat> fstatat(int folder, const char* name, int flags) {
    struct stat info {};
    if (::fstatat(folder, name, &info, flags) != 0) {
        return last_error();
    }
    return info;
}

SysResult<void> fchmod(int fd, mode_t mode) { return checked(::fchmod(fd, mode)); }

SysResult<void> fsync(int fd) { return checked(::fsync(fd)); }

SysResult<void> ftruncate(int fd, std::uint64_t size) { return checked(::ftruncate(fd, static_cast<off_t>(size))); }

SysResult<void> flock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return last_error();
        }
    }
    return {};
}

SysResult<std::size_t> read(int fd, std::span<char> buffer) {
    return counted([&] { return ::read(fd, buffer.data(), buffer.size()); });
}

SysResult<std::size_t> pread(int fd, std::span<char> buffer, std::uint64_t offset) {
    return counted([&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
}

SysResult<void> write_all(int fd, std::string_view bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        const std::string_view rest = bytes.substr(written);
        // If 4 of 10 bytes go out, the next round sends the 6 left. On an error the earlier bytes
        // stay written and their count is not reported.
        written += TRY(counted([&] { return ::write(fd, rest.data(), rest.size()); }));
    }
    return {};
}

SysResult<void> read_all(int fd, std::string& out) {
    constexpr std::size_t kChunk = 65536;
    for (;;) {
        // Straight into the string's room past what it holds: a caller that reserved the file's
        // size gets it read with no copy and no growth.
        const std::size_t held = out.size();
        const std::size_t spare = out.capacity() - held;
        // With 100 bytes held and a capacity of 150 this asks for 50; once full, for 65536 more.
        const std::size_t room = spare > 0 ? spare : kChunk;
        SysResult<std::size_t> got = 0;
        out.resize_and_overwrite(held + room, [&](char* data, std::size_t) {
            got = read(fd, std::span<char>(data + held, room));
            // A failed read keeps the length at what was held, so earlier bytes survive and no
            // unwritten room shows.
            return held + (got ? *got : 0);
        });
        // Only a count of zero ends the loop; a short read just leads to another.
        if (TRY(std::move(got)) == 0) {
            return {};
        }
    }
}

// Released before closing, so the destructor cannot close the same number again, even after a
// failure.
SysResult<void> close(UniqueFd fd) { return checked(::close(fd.release())); }

SysResult<void> mkdir(const std::filesystem::path& path, mode_t mode) { return checked(::mkdir(path.c_str(), mode)); }

SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return checked(::rename(from.c_str(), to.c_str()));
}

}  // namespace tessaroke::common
