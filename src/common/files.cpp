#include "common/files.h"

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/atomic_writer.h"
#include "common/escape.h"
#include "common/sync_batch.h"
#include "common/utf8.h"
#include "common/write_failure.h"

namespace tessaroke::common {

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    auto writer = TRY(AtomicFileWriter::open(path, mode));
    TRY(writer.write(content));
    TRY(writer.commit());
    return {};
}

Result<void> write_file_atomic_through_link(const std::filesystem::path& path, std::string_view content,
                                            mode_t mode) {
    // As the system resolves a path's last component, to the same bound on links.
    constexpr int kMaxLinks = 40;
    std::filesystem::path target = path;
    for (int followed = 0;; ++followed) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, error)) || error) {
            break;
        }
        const std::filesystem::path next = std::filesystem::read_symlink(target, error);
        if (error || followed == kMaxLinks) {
            return fail(fmt::format("Failed to write {}: {}", path.string(),
                                    os_error_message(error ? error.value() : ELOOP)));
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    std::error_code error;
    const auto status = std::filesystem::status(target, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        // A rename would put a file in place of a device, a FIFO or a folder the link names.
        return fail(fmt::format("Failed to write {}: {} is not a regular file", path.string(), target.string()));
    }
    return write_file_atomic(target, content, mode);
}

namespace {

thread_local WriteFailureWatch* active_write_watch = nullptr;
std::atomic<int> injected_write_error{0};

void note_write_failure(const std::filesystem::path& path, std::string reason) {
    if (active_write_watch != nullptr) {
        active_write_watch->note(path, std::move(reason));
    }
}

std::string write_failure(const std::filesystem::path& path, const SysError& error) {
    note_write_failure(path, error.text());
    return fmt::format("Failed to write {}: {}", path.string(), error.text());
}

// "<folder>/.<name>.tmp-XXXXXX", the pattern of the named temporaries (and of what a crash may
// leave of them, see canonical_path): with `random` set, the X are filled in.
std::string temporary_name(const std::filesystem::path& path, bool random) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string name = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    if (random) {
        static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        thread_local std::mt19937_64 draw(std::random_device{}() ^ std::hash<std::thread::id>{}(std::this_thread::get_id()));
        for (char& c : std::span(name).last(6)) {
            c = kLetters[draw() % kLetters.size()];
        }
    }
    return name;
}

// Whether unnamed files can be named through /proc/self/fd here (not in a sandbox without /proc).
bool can_link_open_files() {
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    return linkable;
}

}  // namespace

WriteFailureWatch::WriteFailureWatch() : outer_(std::exchange(active_write_watch, this)) {}

WriteFailureWatch::~WriteFailureWatch() { active_write_watch = outer_; }

void WriteFailureWatch::note(const std::filesystem::path& path, std::string reason) {
    if (!first_) {
        first_ = WriteFailure{path, std::move(reason)};
    }
}

void fail_file_writes_for_tests(std::optional<int> error) { injected_write_error = error.value_or(0); }

namespace {
thread_local bool rehearsing = false;
}  // namespace

AtomicFileWriter::Rehearsal::Rehearsal() : outer_(std::exchange(rehearsing, true)) {}
AtomicFileWriter::Rehearsal::~Rehearsal() { rehearsing = outer_; }
bool AtomicFileWriter::Rehearsal::active() { return rehearsing; }

Result<AtomicFileWriter> AtomicFileWriter::open(const std::filesystem::path& path, mode_t mode) {
    const auto failed = [&](const SysError& error) { return write_failure(path, error); };
    if (rehearsing) {
        auto existing = TRY(open_regular_file(path));
        AtomicFileWriter writer(path, std::string(), std::move(existing.fd));
        writer.rehearsed_ = true;
        return writer;
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string name;
    // Created 0600: the content is never readable by others. Without a name, no other worker
    // creating files in the folder waits on this one (the folder is locked for the link alone),
    // and a crash leaves nothing behind.
    SysResult<UniqueFd> unnamed =
        can_link_open_files() ? open_unnamed_file(folder) : SysResult<UniqueFd>(std::unexpected(SysError{EOPNOTSUPP}));
    if (!unnamed && unnamed.error().code != EOPNOTSUPP && unnamed.error().code != EISDIR &&
        unnamed.error().code != EINVAL) {
        return fail(failed(unnamed.error()));
    }
    if (!unnamed) {  // a file system or kernel without them
        name = temporary_name(path, false);
        unnamed = make_temp_file(name);
    }
    auto fd = TRY(described(std::move(unnamed), failed));
    AtomicFileWriter writer(path, std::move(name), std::move(fd));
    TRY(described(fchmod(writer.fd_.get(), mode), failed));
    return writer;
}

SysResult<void> AtomicFileWriter::place_unnamed() {
    auto linked = link_open_file(fd_.get(), path_);
    if (linked || linked.error().code != EEXIST) {
        return linked;
    }
    // An old file to replace: the new one is linked under a temporary name, then renamed over it.
    constexpr int kTries = 100;
    for (int tried = 0; tried < kTries; ++tried) {
        std::string temp = temporary_name(path_, true);
        linked = link_open_file(fd_.get(), temp);
        if (linked) {
            temp_ = std::move(temp);  // removed by the caller's failure, as a named temporary
            return common::rename(temp_, path_);
        }
        if (linked.error().code != EEXIST) {
            return linked;
        }
    }
    return std::unexpected(SysError{EEXIST});
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path path, std::string temp, UniqueFd fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::move(other.fd_)),
      written_(other.written_),
      rehearsed_(other.rehearsed_),
      differs_(other.differs_) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this != &other) {
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
        }
        path_ = std::move(other.path_);
        temp_ = std::exchange(other.temp_, std::string());
        fd_ = std::move(other.fd_);
        written_ = other.written_;
        rehearsed_ = other.rehearsed_;
        differs_ = other.differs_;
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() {
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
    }
}

Result<void> AtomicFileWriter::write(std::string_view bytes) {
    const auto failed = [&](const SysError& error) { return write_failure(path_, error); };
    if (const int injected = injected_write_error.load(); injected != 0) {
        return fail(failed(SysError{injected}));
    }
    if (rehearsed_) {
        if (!differs_ && !bytes.empty()) {
            std::string seen(bytes.size(), '\0');
            const std::size_t got = TRY(described(pread(fd_.get(), seen, written_), failed));
            differs_ = got != seen.size() || seen != bytes;
        }
        written_ += bytes.size();
        return {};
    }
    TRY(described(write_all(fd_.get(), bytes), failed));
    written_ += bytes.size();
    return {};
}

thread_local SyncBatch* deferred_sync = nullptr;

Result<std::uint64_t> AtomicFileWriter::commit() {
    const auto failed = [&](const SysError& error) { return write_failure(path_, error); };
    if (rehearsed_) {
        struct stat info {};
        if (differs_ || ::fstat(fd_.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != written_) {
            return fail(fmt::format("{} is not what was converted", path_.string()));
        }
        return written_;
    }
    SyncBatch* const batch = deferred_sync;
    if (batch == nullptr) {
        TRY(described(fsync(fd_.get()), failed));
    } else {
        // The batch's flush waits for what is still unwritten then: the file's writing starts now,
        // beside the work that follows, and the flush finds most of it done. Only a start, so its
        // failure changes nothing.
        ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    if (temp_.empty()) {
        // Flushed first (or deferred as above), so the name never points at a torn file.
        TRY(described(place_unnamed(), failed));
        temp_.clear();
        TRY(described(close(std::move(fd_)), failed));
    } else {
        TRY(described(close(std::move(fd_)), failed));
        TRY(described(common::rename(temp_, path_), failed));
        temp_.clear();
    }
    if (batch != nullptr) {
        batch->note(path_.has_parent_path() ? path_.parent_path() : std::filesystem::path("."));
    }
    return written_;
}

void SyncBatch::note(const std::filesystem::path& folder) {
    const std::lock_guard lock(mutex_);
    folders_.insert(folder.native());
}

Result<void> SyncBatch::sync() {
    std::set<std::string> folders;
    {
        const std::lock_guard lock(mutex_);
        folders.swap(folders_);
    }
    std::set<dev_t> synced;
    for (const std::string& folder : folders) {
        const auto failed = [&](const SysError& error) { return write_failure(folder, error); };
        const auto fd = TRY(described(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC), failed));
        if (!synced.insert(TRY(described(fstat(fd.get()), failed)).st_dev).second) {
            continue;  // that file system was flushed for an earlier folder
        }
        if (::syncfs(fd.get()) != 0) {
            return fail(failed(SysError{errno}));
        }
    }
    return {};
}

DeferringSync::DeferringSync(SyncBatch& batch) : previous_(std::exchange(deferred_sync, &batch)) {}
DeferringSync::~DeferringSync() { deferred_sync = previous_; }

Result<std::string> read_file(const std::filesystem::path& path) {
    const auto failed = [&](const SysError& error) {
        return fmt::format("Failed to read {}: {}", path.string(), error.text());
    };
    const auto fd = TRY(described(open(path, O_RDONLY | O_CLOEXEC), failed));
    std::string content;
    TRY(described(read_all(fd.get(), content), failed));  // EISDIR for a folder
    return content;
}

Result<void> create_dirs(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) {
            continue;
        }
        if (auto made = mkdir(partial, mode); !made && made.error().code != EEXIST) {
            note_write_failure(partial, made.error().text());
            return fail(fmt::format("Failed to create directory {}: {}", partial.string(), made.error().text()));
        }
    }
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        note_write_failure(path, SysError{ENOTDIR}.text());
        return fail(fmt::format("Failed to create directory {}: not a directory", path.string()));
    }
    return {};
}

namespace {

Result<OpenedFile> regular_file(SysResult<UniqueFd> opened) {
    auto fd = TRY(described(std::move(opened)));
    const auto info = TRY(described(fstat(fd.get())));
    if (!S_ISREG(info.st_mode)) {
        return fail(S_ISDIR(info.st_mode) ? SysError{EISDIR}.text() : std::string("not a regular file"));
    }
    return OpenedFile{.fd = std::move(fd), .info = info};
}

// The whole content of an opened file into `content`, which is replaced, with at least `spare`
// bytes kept allocated past the text.
Result<void> read_opened_into(const OpenedFile& file, std::string& content, std::size_t spare) {
    const auto size = static_cast<std::size_t>(std::max<off_t>(file.info.st_size, 0));
    content.clear();
    content.reserve(size + 1 + spare);
    // One byte more than its size: a first read that stops one short of that has found the end,
    // and the usual file takes one read, not a second one that only finds the end.
    SysResult<std::size_t> got = 0;
    content.resize_and_overwrite(size + 1, [&](char* data, std::size_t room) {
        got = read(file.fd.get(), std::span<char>(data, room));
        return got ? *got : 0;
    });
    if (TRY(described(std::move(got))) != size) {
        // Grown, shrunk or read in part since it was looked at: read on to the end.
        TRY(described(read_all(file.fd.get(), content)));
    }
    ReadTap::show(file.info, content);
    return {};
}

Result<void> read_regular_file_into(const std::filesystem::path& path, std::string& content, std::size_t spare) {
    return read_opened_into(TRY(open_regular_file(path)), content, spare);
}

}  // namespace

namespace {
thread_local ReadTap* active_read_tap = nullptr;
}  // namespace

ReadTap::ReadTap(Seen seen, Wants wants, Digested digested)
    : seen_(std::move(seen)),
      wants_(std::move(wants)),
      digested_(std::move(digested)),
      previous_(std::exchange(active_read_tap, this)) {}

ReadTap::~ReadTap() { active_read_tap = previous_; }

void ReadTap::show(const struct stat& info, std::string_view content) {
    if (active_read_tap != nullptr) {
        active_read_tap->seen_(info, content);
    }
}

void ReadTap::show_if_wanted(const std::filesystem::path& path) {
    const ReadTap* const tap = active_read_tap;
    if (tap == nullptr || !tap->wants_) {
        return;
    }
    if (auto opened = open_regular_file(path); opened && tap->wants_(opened->info)) {
        (void)read_opened_file(*opened);
    }
}

PiecesShown::PiecesShown(int fd) {
    ReadTap* const tap = active_read_tap;
    if (tap == nullptr || !tap->wants_ || !tap->digested_) {
        return;
    }
    const auto info = fstat(fd);
    if (info && S_ISREG(info->st_mode) && tap->wants_(*info)) {
        tap_ = tap;
        info_ = *info;
        digest_.emplace();
    }
}

void PiecesShown::add(std::uint64_t offset, std::string_view bytes) {
    if (!digest_) {
        return;
    }
    if (offset != next_ || bytes.size() > static_cast<std::uint64_t>(info_.st_size) - next_) {
        digest_.reset();
        return;
    }
    digest_->add(bytes);
    next_ += bytes.size();
}

void PiecesShown::ended(std::uint64_t offset) {
    if (digest_ && offset == next_ && next_ == static_cast<std::uint64_t>(info_.st_size)) {
        tap_->digested_(info_, digest_->hex());
    }
    digest_.reset();
}

// Non-blocking opens, so that a FIFO in place of a file cannot stall the caller.
Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
    return regular_file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

Result<OpenedFile> open_regular_file_at(int folder, const std::string& name) {
    return regular_file(openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

Result<std::string> read_opened_file(const OpenedFile& file) {
    std::string content;
    TRY(read_opened_into(file, content, 0));
    return content;
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    std::string content;
    TRY(read_regular_file_into(path, content, 0));
    return content;
}

Result<FolderFiles> list_regular_files(const std::filesystem::path& folder) {
    return list_regular_files_at(AT_FDCWD, folder.c_str());
}

Result<FolderFiles> list_regular_files_at(int base, const char* name) {
    FolderFiles files;
    files.fd = TRY(described(openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    // The entries are read straight off the descriptor: a folder listed this way costs its open,
    // its reads and its close, none of the checks a directory stream makes as it is set up.
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        const ssize_t got = ::getdents64(files.folder(), buffer, sizeof buffer);
        if (got <= 0) {
            break;  // the end, or a read that failed: what was listed stands
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            // A link, or an entry of no known type, counts when what it names is a regular file.
            if (entry->d_type != DT_REG) {
                if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
                    continue;
                }
                const auto info = fstatat(files.folder(), entry->d_name, 0);
                if (!info || !S_ISREG(info->st_mode)) {
                    continue;
                }
            }
            files.names.emplace_back(name);
        }
    }
    std::sort(files.names.begin(), files.names.end());
    return files;
}

Result<std::string> read_utf8_text(const std::filesystem::path& path) {
    std::string content;
    TRY(read_utf8_text(path, content));
    return content;
}

Result<void> read_utf8_text(const std::filesystem::path& path, std::string& content, std::size_t spare) {
    TRY(read_regular_file_into(path, content, spare));
    if (!is_valid_utf8(content)) {
        return fail("stream did not contain valid UTF-8");
    }
    return {};
}

Result<void> append_file(const std::filesystem::path& path, std::string_view content) {
    const auto failed = [&](const SysError& error) {
        return fmt::format("Failed to write {}: {}", path.string(), os_error_message(error.code));
    };
    auto fd = TRY(described(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666), [&](const SysError& error) {
        return fmt::format("Failed to open {}: {}", path.string(), os_error_message(error.code));
    }));
    TRY(described(write_all(fd.get(), content), failed));
    TRY(described(close(std::move(fd)), failed));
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

// Releases the lock when it goes, also on early returns.
class FileLock {
public:
    static SysResult<FileLock> take(int fd, int operation) {
        TRY(flock(fd, operation));
        return FileLock(fd);
    }
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock() {
        if (fd_ >= 0) {
            (void)flock(fd_, LOCK_UN);
        }
    }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace

Result<CompleteLinesFile> CompleteLinesFile::open(const std::filesystem::path& path) {
    auto file = TRY(open_regular_file(path));
    const int fd = file.fd.get();
    // The size is taken between appends; the bytes below it never change while this is open (the
    // file is grown in place, replaced by a rename that leaves this descriptor's file alone, or
    // cut back and rewritten under the exclusive lock, which waits for the shared one held here
    // until the descriptor is closed).
    TRY(described(flock(fd, LOCK_SH)));
    const auto size = static_cast<std::uint64_t>(TRY(described(fstat(fd))).st_size);
    return CompleteLinesFile(std::move(file.fd), size);
}

Result<std::string> CompleteLinesFile::read(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t begin = std::min(offset, size_);
    const auto wanted = static_cast<std::size_t>(std::min(length, size_ - begin));
    std::string content(wanted, '\0');
    for (std::size_t at = 0; at < wanted;) {
        const std::size_t n = TRY(described(pread(fd_.get(), std::span(content).subspan(at), begin + at)));
        if (n == 0) {
            content.resize(at);  // cut shorter by someone else: what was read is all there is
            break;
        }
        at += n;
    }
    return content;
}

Result<std::size_t> CompleteLinesFile::read_into(std::uint64_t offset, std::span<char> buffer) const {
    const std::uint64_t begin = std::min(offset, size_);
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - begin));
    std::size_t at = 0;
    while (at < wanted) {
        const std::size_t n = TRY(described(pread(fd_.get(), buffer.subspan(at, wanted - at), begin + at)));
        if (n == 0) {
            break;  // cut shorter by someone else: what was read is all there is
        }
        at += n;
    }
    return at;
}

Result<std::string> read_complete_lines(const std::filesystem::path& path) {
    const CompleteLinesFile file = TRY(CompleteLinesFile::open(path));
    std::string content = TRY(file.read(0, file.size()));
    if (!is_valid_utf8(content)) {
        return fail("stream did not contain valid UTF-8");
    }
    return content;
}

namespace {

// How much of `bytes` ends on a whole character: a character whose last bytes have not been
// read yet is left for the next piece.
std::size_t whole_characters(std::string_view bytes) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, bytes.size()); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;  // a continuation byte: its lead is further back
        }
        const std::size_t length = byte < 0xC0 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        return length > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();  // no lead byte within reach: not UTF-8, as the check will say
}

}  // namespace

Result<void> read_complete_lines_in_pieces(const std::filesystem::path& path,
                                           const std::function<Result<void>(std::string_view)>& take) {
    constexpr std::size_t kPiece = 1024 * 1024;
    constexpr std::size_t kCarried = 3;  // the most of a character a piece can leave unfinished
    const CompleteLinesFile file = TRY(CompleteLinesFile::open(path));
    std::vector<char> buffer(kPiece + kCarried);
    std::size_t carried = 0;
    for (std::uint64_t offset = 0; offset < file.size();) {
        const std::size_t got = TRY(file.read_into(offset, std::span(buffer).subspan(carried, kPiece)));
        if (got == 0) {
            break;
        }
        offset += got;
        const std::string_view bytes(buffer.data(), carried + got);
        const std::string_view whole = bytes.substr(0, whole_characters(bytes));
        if (!is_valid_utf8(whole)) {
            return fail("stream did not contain valid UTF-8");
        }
        TRY(take(whole));
        carried = bytes.size() - whole.size();
        std::memmove(buffer.data(), bytes.data() + whole.size(), carried);
    }
    if (carried != 0) {
        return fail("stream did not contain valid UTF-8");  // the file ends inside a character
    }
    return {};
}

namespace {

// The file `path` names cut back to its first `keep` bytes and `bytes` appended, when it is
// still the file `expected` describes; nothing, with the file untouched, otherwise.
Result<std::optional<FileFacts>> write_end_if_unchanged(const std::filesystem::path& path, const FileFacts& expected,
                                                        std::uint64_t keep, std::string_view bytes) {
    const auto failed = [&](const SysError& error) {
        return fmt::format("Failed to write {}: {}", path.string(), error.text());
    };
    auto opened = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    if (!opened && opened.error().code == ENOENT) {
        return std::nullopt;  // gone: the caller writes it anew
    }
    const auto fd = TRY(described(std::move(opened), failed));
    const auto exclusive = TRY(described(FileLock::take(fd.get(), LOCK_EX), failed));
    const auto info = TRY(described(fstat(fd.get()), failed));
    // The descriptor's file must be the one the caller knows, and still the one the path names,
    // or the lines would land in a replaced file or twice in its successor.
    const auto now_named = file_facts(path);
    if (file_facts(info) != expected || !now_named || now_named->device != expected.device ||
        now_named->inode != expected.inode) {
        return std::nullopt;
    }
    if (keep != expected.size) {
        TRY(described(ftruncate(fd.get(), keep), failed));
    }
    if (auto written = write_all(fd.get(), bytes); !written) {
        (void)ftruncate(fd.get(), keep);
        return fail(failed(written.error()));
    }
    return file_facts(TRY(described(fstat(fd.get()), failed)));
}

}  // namespace

Result<std::optional<FileFacts>> append_if_unchanged(const std::filesystem::path& path, const FileFacts& expected,
                                                     std::string_view bytes) {
    return write_end_if_unchanged(path, expected, expected.size, bytes);
}

Result<std::optional<FileFacts>> replace_tail_if_unchanged(const std::filesystem::path& path,
                                                          const FileFacts& expected, std::uint64_t keep,
                                                          std::string_view bytes) {
    if (keep > expected.size) {
        return std::nullopt;
    }
    return write_end_if_unchanged(path, expected, keep, bytes);
}

std::string os_error_message(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string quote_path(const std::filesystem::path& path) { return quote_text(path.native()); }

namespace {

void append_escaped(std::string& out, std::string_view bytes, bool quotes) {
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
            case '"': out += quotes ? "\\\"" : "\""; break;
            case '\\': out += quotes ? "\\\\" : "\\"; break;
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
}

}  // namespace

std::string quote_text(std::string_view bytes) {
    std::string out = "\"";
    append_escaped(out, bytes, true);
    out += '"';
    return out;
}

std::string escape_controls(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_escaped(out, bytes, false);
    return out;
}

}  // namespace tessaroke::common
