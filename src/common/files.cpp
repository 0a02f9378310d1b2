#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
