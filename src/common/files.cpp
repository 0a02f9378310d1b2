#include "common/files.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/utf8.h"

namespace tessaroke::common {
namespace {

std::string os_error(int code) { return std::strerror(code); }

}  // namespace

int write_all(int fd, std::string_view bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

int read_all(int fd, std::string& out) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = mkstemp(temp.data());  // created 0600: the content is never readable by others
    if (fd < 0) {
        return fail(fmt::format("Failed to write {}: {}", path.string(), os_error(errno)));
    }
    auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(fmt::format("Failed to write {}: {}", path.string(), os_error(code)));
    };
    if (fchmod(fd, mode) != 0) {
        return abandon(errno);
    }
    if (const int code = write_all(fd, content); code != 0) {
        return abandon(code);
    }
    if (::fsync(fd) != 0) {
        return abandon(errno);
    }
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("Failed to write {}: {}", path.string(), os_error(code)));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("Failed to write {}: {}", path.string(), os_error(code)));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(fmt::format("Failed to read {}: {}", path.string(), os_error(errno)));
    }
    std::string content;
    if (const int code = read_all(fd, content); code != 0) {  // EISDIR for a folder
        ::close(fd);
        return fail(fmt::format("Failed to read {}: {}", path.string(), os_error(code)));
    }
    ::close(fd);
    return content;
}

Result<void> create_dirs(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) {
            continue;
        }
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return fail(fmt::format("Failed to create directory {}: {}", partial.string(), os_error(errno)));
        }
    }
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        return fail(fmt::format("Failed to create directory {}: not a directory", path.string()));
    }
    return {};
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    // Non-blocking open, so that a FIFO in place of a file cannot stall the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return fail(os_error(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(os_error(code));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(info.st_mode) ? os_error(EISDIR) : std::string("not a regular file"));
    }
    std::string content;
    if (const int code = read_all(fd, content); code != 0) {
        ::close(fd);
        return fail(os_error(code));
    }
    ::close(fd);
    return content;
}

Result<std::string> read_utf8_text(const std::filesystem::path& path) {
    std::string content = TRY(read_regular_file(path));
    if (!is_valid_utf8(content)) {
        return fail("stream did not contain valid UTF-8");
    }
    return content;
}

Result<void> append_file(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(fmt::format("Failed to open {}: {}", path.string(), os_error_message(errno)));
    }
    if (const int code = write_all(fd, content); code != 0) {
        ::close(fd);
        return fail(fmt::format("Failed to write {}: {}", path.string(), os_error_message(code)));
    }
    if (::close(fd) != 0) {
        return fail(fmt::format("Failed to write {}: {}", path.string(), os_error_message(errno)));
    }
    return {};
}

FileFacts file_facts(const struct stat& info) {
    return FileFacts{info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return file_facts(info);
}

namespace {

// flock, gone on after interruptions; 0 or the errno.
int lock_file(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Releases the lock when it goes, also on early returns.
class FileLock {
public:
    FileLock(int fd, int operation) : fd_(fd), error_(lock_file(fd, operation)) {}
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (error_ == 0) {
            (void)::flock(fd_, LOCK_UN);
        }
    }
    int error() const { return error_; }

private:
    int fd_;
    int error_;
};

}  // namespace

Result<CompleteLinesFile> CompleteLinesFile::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return fail(os_error(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail(os_error(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(S_ISDIR(info.st_mode) ? os_error(EISDIR) : std::string("not a regular file"));
    }
    // The size is taken between appends; the bytes below it never change afterwards (the file is
    // only ever grown in place, or replaced by a rename that leaves this descriptor's file alone).
    {
        const FileLock shared(fd.get(), LOCK_SH);
        if (shared.error() != 0) {
            return fail(os_error(shared.error()));
        }
        if (::fstat(fd.get(), &info) != 0) {
            return fail(os_error(errno));
        }
    }
    return CompleteLinesFile(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

Result<std::string> CompleteLinesFile::read(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t begin = std::min(offset, size_);
    const auto wanted = static_cast<std::size_t>(std::min(length, size_ - begin));
    std::string content(wanted, '\0');
    for (std::size_t at = 0; at < wanted;) {
        const ssize_t n = ::pread(fd_.get(), content.data() + at, wanted - at, static_cast<off_t>(begin + at));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error(errno));
        }
        if (n == 0) {
            content.resize(at);  // cut shorter by someone else: what was read is all there is
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    return content;
}

Result<std::string> read_complete_lines(const std::filesystem::path& path) {
    const CompleteLinesFile file = TRY(CompleteLinesFile::open(path));
    std::string content = TRY(file.read(0, file.size()));
    if (!is_valid_utf8(content)) {
        return fail("stream did not contain valid UTF-8");
    }
    return content;
}

Result<std::optional<FileFacts>> append_if_unchanged(const std::filesystem::path& path, const FileFacts& expected,
                                                     std::string_view bytes) {
    const auto failed = [&](int code) { return fail(fmt::format("Failed to write {}: {}", path.string(), os_error(code))); };
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;  // gone: the caller writes it anew
        }
        return failed(errno);
    }
    const FileLock exclusive(fd.get(), LOCK_EX);
    if (exclusive.error() != 0) {
        return failed(exclusive.error());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return failed(errno);
    }
    // The descriptor's file must be the one the caller knows, and still the one the path names,
    // or the lines would land in a replaced file or twice in its successor.
    const auto now_named = file_facts(path);
    if (file_facts(info) != expected || !now_named || now_named->device != expected.device ||
        now_named->inode != expected.inode) {
        return std::nullopt;
    }
    if (const int code = write_all(fd.get(), bytes); code != 0) {
        (void)::ftruncate(fd.get(), static_cast<off_t>(expected.size));
        return failed(code);
    }
    if (::fstat(fd.get(), &info) != 0) {
        return failed(errno);
    }
    return file_facts(info);
}

std::string os_error_message(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string quote_path(const std::filesystem::path& path) { return quote_text(path.native()); }

std::string quote_text(std::string_view bytes) {
    std::string out = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte >= 0x80) {
            // Copy a whole valid character, or escape the first byte of an invalid one.
            std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            const std::string_view piece = bytes.substr(at, length);
            if (byte >= 0xC2 && piece.size() == length && is_valid_utf8(piece)) {
                out.append(piece);
                at += length;
            } else {
                out += fmt::format("\\x{:02X}", byte);
                ++at;
            }
            continue;
        }
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++at;
    }
    out += '"';
    return out;
}

}  // namespace tessaroke::common
