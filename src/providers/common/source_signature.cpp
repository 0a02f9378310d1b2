#include "providers/common/source_signature.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <numeric>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/names.h"
#include "common/time.h"

namespace tessaroke::providers::common::source_signature {
namespace {

// Changed whenever a conversion would write something else from the same source.
constexpr std::string_view kForm = "2 ";
// A content digest's bytes: SHA-256, given and joined in lower-case hexadecimal.
constexpr std::size_t kDigestBytes = 32;

// The bytes of a digest in lower-case hexadecimal; false for any other text.
bool bytes_of_hex(std::string_view hex, std::string& bytes) {
    if (hex.size() != 2 * kDigestBytes) {
        return false;
    }
    bytes.resize(kDigestBytes);
    for (std::size_t i = 0; i < kDigestBytes; ++i) {
        const int high = tessaroke::common::hex_digit(hex[2 * i]);
        const int low = tessaroke::common::hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0 || (hex[2 * i] >= 'A' && hex[2 * i] <= 'F') ||
            (hex[2 * i + 1] >= 'A' && hex[2 * i + 1] <= 'F')) {
            return false;
        }
        bytes[i] = static_cast<char>(high << 4 | low);
    }
    return true;
}

// Marks in a source signature, none of which reach its digest. What a copy of the same bytes to
// a new inode changes (device and inode, status-change time) stands between kIdentity marks; the
// path a file was signed at, between kPath marks.
constexpr char kIdentityStart = '\x1d';
constexpr char kIdentityEnd = '\x1e';
constexpr char kPathStart = '\x02';
constexpr char kPathEnd = '\x03';

bool is_mark(char c) { return c == kIdentityStart || c == kIdentityEnd || c == kPathStart || c == kPathEnd; }

// The digest of the signature as it is digested: without its marks and paths, as signatures
// were before they carried them, so rows recorded then still match. `with_identity` false
// leaves out what a copy changes too. A signature of the older OpenCode tree runs to megabytes:
// its spans between marks are taken a buffer at a time, never copied whole.
std::string digest_of(std::string_view source, bool with_identity) {
    tessaroke::common::Sha256 digest;
    std::string buffer;
    constexpr std::size_t kBuffer = 64 * 1024;
    buffer.reserve(kBuffer);
    const auto take = [&](std::string_view span) {
        if (buffer.size() + span.size() > kBuffer) {
            digest.add(buffer);
            buffer.clear();
        }
        if (span.size() > kBuffer) {
            digest.add(span);
        } else {
            buffer += span;
        }
    };
    bool in_identity = false;
    bool in_path = false;
    std::size_t from = 0;
    for (std::size_t at = 0; at < source.size(); ++at) {
        // Every mark is a control character: the test that passes over the rest is one compare.
        const char c = source[at];
        if (static_cast<unsigned char>(c) >= 0x20 || !is_mark(c)) {
            continue;
        }
        if (!in_path && (with_identity || !in_identity)) {
            take(source.substr(from, at - from));
        }
        if (c == kIdentityStart || c == kIdentityEnd) {
            in_identity = c == kIdentityStart;
        } else {
            in_path = c == kPathStart;
        }
        from = at + 1;
    }
    if (!in_path && (with_identity || !in_identity)) {
        take(source.substr(from));
    }
    digest.add(buffer);
    return digest.hex();
}

// Decimal digits, as fmt writes an integer: a signature holds a few of them for each of tens of
// thousands of files.
template <typename Number>
void append_number(std::string& to, Number value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    to.append(digits, end);
}

void append_identity(std::string& to, const struct stat& info) {
    append_number(to, info.st_dev);
    to += ':';
    append_number(to, info.st_ino);
    to += ':';
}

void append_facts(std::string& to, const struct stat& info) {
    append_number(to, info.st_size);
    to += ':';
    append_number(to, info.st_mtim.tv_sec);
    to += '.';
    append_number(to, info.st_mtim.tv_nsec);
    to += ':';
}

std::string identity_of(const struct stat& info) {
    std::string text;
    append_identity(text, info);
    return text;
}
std::string facts_of(const struct stat& info) {
    std::string text;
    append_facts(text, info);
    return text;
}

std::vector<SignedFile> files_of(std::string_view source) {
    std::vector<SignedFile> files;
    std::size_t identities = 0;
    for (std::size_t at = 0; at < source.size(); ++at) {
        const char mark = source[at];
        if (mark != kIdentityStart && mark != kPathStart) {
            continue;
        }
        const char end = mark == kIdentityStart ? kIdentityEnd : kPathEnd;
        const std::size_t close = source.find(end, at + 1);
        if (close == std::string_view::npos) {
            return {};
        }
        const std::string_view inside = source.substr(at + 1, close - at - 1);
        if (mark == kPathStart) {
            if (!files.empty()) {
                files.back().path = inside;
            }
        } else if (identities++ % 2 == 0) {
            // A file's first identity part; its size and time follow up to the second.
            const std::size_t second = source.find(kIdentityStart, close + 1);
            if (second == std::string_view::npos) {
                return {};
            }
            files.push_back({inside, source.substr(close + 1, second - close - 1), {}});
        }
        at = close;
    }
    return files;
}

// A digest of the files' digests, in signature order.
std::string joined_digest(const std::vector<std::string>& digests) {
    std::string joined;
    for (const auto& digest : digests) {
        joined += digest;
    }
    return tessaroke::common::sha256_hex(joined);
}

// The content of the signed files as they are now, each read only while it is still the file
// signed; none when one cannot be read so, or was signed without its path.
std::optional<std::string> content_now(std::string_view source) {
    const auto files = files_of(source);
    std::vector<std::string> digests;
    for (const auto& file : files) {
        if (!file.path) {
            return std::nullopt;
        }
        auto opened = tessaroke::common::open_regular_file(std::filesystem::path(*file.path));
        if (!opened || identity_of(opened->info) != file.identity || facts_of(opened->info) != file.facts) {
            return std::nullopt;
        }
        const auto bytes = tessaroke::common::read_opened_file(*opened);
        if (!bytes || bytes->size() != static_cast<std::size_t>(opened->info.st_size)) {
            return std::nullopt;
        }
        digests.push_back(tessaroke::common::sha256_hex(*bytes));
    }
    return files.empty() ? std::nullopt : std::optional(joined_digest(digests));
}

// A recorded signature's parts: the digests of the whole, of the whole without what a copy
// changes, and of the content ("-" when unknown), then the ids of the sessions the conversion
// read. All but the first are absent in rows recorded before they were kept.
struct RecordedParts {
    std::string_view whole;
    std::string_view loose;
    std::string_view content;
    std::vector<std::string> named;
};

std::optional<RecordedParts> parts_of(std::string_view recorded) {
    if (!recorded.starts_with(kForm)) {
        return std::nullopt;
    }
    recorded.remove_prefix(kForm.size());
    RecordedParts parts;
    const std::size_t first = recorded.find(' ');
    parts.whole = recorded.substr(0, first);
    if (first != std::string_view::npos) {
        const std::size_t second = recorded.find(' ', first + 1);
        if (second == std::string_view::npos) {
            return std::nullopt;
        }
        parts.loose = recorded.substr(first + 1, second - first - 1);
        std::string_view rest = recorded.substr(second + 1);
        std::size_t end = rest.find(' ');
        parts.content = rest.substr(0, end);
        while (end != std::string_view::npos) {
            rest.remove_prefix(end + 1);
            end = rest.find(' ');
            parts.named.emplace_back(rest.substr(0, end));
        }
    }
    return parts;
}

std::optional<session_info::DateTime> time_of(const std::optional<std::int64_t>& millis) {
    return millis ? tessaroke::common::time_from_millis(*millis) : std::nullopt;
}

// "{dev}:{ino}:{size}:{mtime}:{ctime}" as digested, with the marks around what a copy changes
// and the path, when known, after it.
void append_stat(std::string& to, const struct stat& info, std::optional<std::string_view> path) {
    to += kIdentityStart;
    append_identity(to, info);
    to += kIdentityEnd;
    append_facts(to, info);
    to += kIdentityStart;
    append_number(to, info.st_ctim.tv_sec);
    to += '.';
    append_number(to, info.st_ctim.tv_nsec);
    to += kIdentityEnd;
    if (path) {
        to += kPathStart;
        to += *path;
        to += kPathEnd;
    }
}

// A name as signed: a mark in it would be read as one.
void append_name(std::string& to, std::string_view name) {
    if (std::none_of(name.begin(), name.end(), is_mark)) {
        to += name;
        return;
    }
    for (const char c : name) {
        to += is_mark(c) ? '?' : c;
    }
}

// `folder_path`, when given, is what the files' paths are signed below, joined as
// std::filesystem joins a folder and a name.
template <typename Take>
void append_listing(std::string& joined, Result<tessaroke::common::FolderFiles> files, const Take& take,
                    std::vector<std::string>* signed_names, std::optional<std::string_view> folder_path) {
    joined += '[';
    // Each file is examined by its name in the open folder rather than by its whole path: a
    // folder of many small records costs one look-up per file.
    if (files) {
        std::string path;
        if (folder_path) {
            path = *folder_path;
            if (!path.empty() && path.back() != '/') {
                path += '/';
            }
        }
        const std::size_t folder_length = path.size();
        for (auto& name : files->names) {
            if (!take(name)) {
                continue;
            }
            const auto info = tessaroke::common::fstatat(files->folder(), name.c_str(), 0);
            append_name(joined, name);
            joined += '=';
            if (info && folder_path) {
                path.resize(folder_length);
                path += name;
                append_stat(joined, *info, path);
            } else if (info) {
                append_stat(joined, *info, std::nullopt);
            } else {
                joined += '-';
            }
            joined += ' ';
            if (signed_names != nullptr) {
                signed_names->push_back(std::move(name));
            }
        }
    }
    joined += ']';
}

std::string of_listing(Result<tessaroke::common::FolderFiles> files, const TakeFile& take,
                       std::vector<std::string>* signed_names, std::string_view folder_path) {
    std::string joined;
    append_listing(
        joined, std::move(files), [&](const std::string& name) { return !take || take(std::filesystem::path(name)); },
        signed_names, folder_path);
    return joined;
}

}  // namespace

std::string of_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "-";
    }
    std::string text;
    append_stat(text, info, path.native());
    return text;
}

std::string of_files(std::span<const std::filesystem::path> paths) {
    std::string joined;
    for (const auto& path : paths) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += of_file(path);
    }
    return joined;
}

std::string of_folder(const std::filesystem::path& folder, const TakeFile& take,
                      std::vector<std::string>* signed_names) {
    return of_listing(tessaroke::common::list_regular_files(folder), take, signed_names, folder.native());
}

std::string of_folder_at(int base, const std::string& name, const std::filesystem::path& path, const TakeFile& take,
                         std::vector<std::string>* signed_names) {
    return of_listing(tessaroke::common::list_regular_files_at(base, name.c_str()), take, signed_names, path.native());
}

void append_folder_at(std::string& to, int base, const char* name, std::string_view path, TakeName take,
                      std::vector<std::string>* signed_names) {
    append_listing(
        to, tessaroke::common::list_regular_files_at(base, name), [take](const std::string& file) { return take(file); },
        signed_names, path);
}

bool is_intact(const std::filesystem::path& canonical_file, std::uint64_t recorded_size) {
    struct stat info {};
    return ::stat(canonical_file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) == recorded_size;
}

// A digest: a row keeps a fixed size however many side files a session has, and a file name
// that is not UTF-8 never reaches a text column.
std::string recorded_form(std::string_view source, std::string_view content) {
    return fmt::format("{}{} {} {}", kForm, digest_of(source, true), digest_of(source, false), content);
}

ContentWatch::ContentWatch(std::string_view source)
    : tap_([this](const struct stat& info, std::string_view content) { seen(info, content); },
           [this](const struct stat& info) { return match(info, nullptr); },
           [this](const struct stat& info, const std::string& digest) { match(info, &digest); }) {
    const auto files = files_of(source);
    std::size_t bytes = 0;
    for (const auto& file : files) {
        bytes += file.identity.size() + file.facts.size();
    }
    keys_.reserve(bytes);
    files_.reserve(files.size());
    for (const auto& file : files) {
        files_.push_back({keys_.size(), static_cast<std::uint32_t>(file.identity.size()),
                          static_cast<std::uint32_t>(file.facts.size())});
        keys_ += file.identity;
        keys_ += file.facts;
    }
    by_identity_.resize(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
        by_identity_[i] = static_cast<std::uint32_t>(i);
    }
    std::stable_sort(by_identity_.begin(), by_identity_.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return identity(a) < identity(b); });
    digests_.resize(files_.size() * kDigestBytes);
    known_.resize(files_.size());
}

bool ContentWatch::match(const struct stat& info, const std::string* digest) {
    std::string bytes;
    if (digest != nullptr && !bytes_of_hex(*digest, bytes)) {
        return false;  // not a digest this watch keeps
    }
    const std::string id = identity_of(info);
    const auto first = std::lower_bound(by_identity_.begin(), by_identity_.end(), id,
                                        [this](std::uint32_t i, std::string_view key) { return identity(i) < key; });
    const auto last = std::upper_bound(first, by_identity_.end(), id,
                                       [this](std::string_view key, std::uint32_t i) { return key < identity(i); });
    if (first == last) {
        return false;
    }
    const std::string now = facts_of(info);
    bool found = false;
    for (auto at = first; at != last && (digest != nullptr || !found); ++at) {
        const std::size_t i = *at;
        if (!known_[i] && facts(i) == now) {
            found = true;
            if (digest != nullptr) {
                digests_.replace(i * kDigestBytes, kDigestBytes, bytes);
                known_[i] = true;
            }
        }
    }
    return found;
}

void ContentWatch::seen(const struct stat& info, std::string_view content) {
    // Only a file read whole as it was signed: one changed since tells nothing of what was signed.
    if (content.size() == static_cast<std::size_t>(info.st_size) && match(info, nullptr)) {
        const std::string digest = tessaroke::common::sha256_hex(content);
        match(info, &digest);
    }
}

std::string ContentWatch::digest() const {
    if (files_.empty() || std::find(known_.begin(), known_.end(), false) != known_.end()) {
        return "-";
    }
    // The digests in hexadecimal end to end, as joined_digest joins them.
    tessaroke::common::Sha256 joined;
    for (std::size_t at = 0; at < digests_.size(); at += kDigestBytes) {
        joined.add(tessaroke::common::to_hex(std::string_view(digests_).substr(at, kDigestBytes)));
    }
    return joined.hex();
}

namespace {

// The source with the named sessions' files signed into it, and the ids as the row keeps them
// after its digests. Ids that are not plain file names (or hold a space) are left out.
std::pair<std::string, std::string> with_named(std::string_view source, std::span<const std::string> named,
                                               const SignNamed& sign) {
    std::pair<std::string, std::string> out{std::string(source), {}};
    if (!sign) {
        return out;
    }
    for (const auto& id : named) {
        if (!tessaroke::common::is_plain_file_name(id) || id.find(' ') != std::string::npos) {
            continue;
        }
        fmt::format_to(std::back_inserter(out.first), " {}={}", id, sign(id));
        out.second += ' ';
        out.second += id;
    }
    return out;
}

}  // namespace

std::string recorded_form(std::string_view source, std::span<const std::string> named, const SignNamed& sign,
                          std::string_view content) {
    if (named.empty() || !sign) {
        return recorded_form(source, content);
    }
    const auto [signed_source, ids] = with_named(source, named, sign);
    return recorded_form(signed_source, content) + ids;
}

namespace {

// The session a row records when its source is still `source` (see Recorded::unchanged); a
// row that is not const is moved from.
template <typename Row>
std::optional<session_info::SessionInfo> session_of_row(std::string_view provider, Row& row, std::string_view source,
                                                        const SignNamed& sign) {
    const auto parts = parts_of(row.signature);
    if (!parts || row.file_size < 0) {
        return std::nullopt;
    }
    // The files of the sessions the row names are signed as they are now, beside the source's.
    const auto [signed_source, ids] = with_named(source, parts->named, sign);
    if (!parts->named.empty() && !sign) {
        return std::nullopt;
    }
    // The same source, or one whose files differ from the recorded only in what a copy of the
    // same bytes to a new inode changes (a home restored from a backup): only then is anything
    // read, and the row's signature is refreshed to the new one.
    bool refreshed = false;
    if (parts->whole != digest_of(signed_source, true)) {
        if (parts->loose.empty() || parts->content == "-" ||
            parts->loose != digest_of(signed_source, false)) {
            return std::nullopt;
        }
        if (!is_intact(row.file_path, static_cast<std::uint64_t>(row.file_size)) || content_now(source) != parts->content) {
            return std::nullopt;
        }
        refreshed = true;
    } else if (!is_intact(row.file_path, static_cast<std::uint64_t>(row.file_size))) {
        return std::nullopt;
    }
    // A row taken gives its texts with no copy made, and has nothing left to free.
    const auto give = [](auto& text) {
        if constexpr (std::is_const_v<Row>) {
            return text;
        } else {
            return std::move(text);
        }
    };
    session_info::SessionInfo info;
    info.provider = provider;
    info.project_name = give(row.project);
    info.session_id = row.session_id;  // copied: the rows are looked up by it meanwhile
    info.file_path = give(row.file_path);
    info.file_name = give(row.file_name);
    info.session_start_time = time_of(row.start_millis);
    info.session_end_time = time_of(row.end_millis);
    info.duration_ms = row.duration_ms;
    info.file_size = static_cast<std::uint64_t>(row.file_size);
    info.cwd = give(row.cwd);
    info.git_branch = give(row.git_branch);
    info.source_signature = refreshed ? recorded_form(signed_source, parts->content) + ids : give(row.signature);
    info.recorded = true;
    info.signature_refreshed = refreshed;
    return info;
}

}  // namespace

Recorded Recorded::load(std::string_view provider) {
    Recorded recorded;
    recorded.provider_ = provider;
    if (auto rows = database::get_recorded_sources(provider)) {
        recorded.rows_ = std::move(*rows);
        recorded.by_id_.resize(recorded.rows_.size());
        std::iota(recorded.by_id_.begin(), recorded.by_id_.end(), std::uint32_t{0});
        // Stable: of rows with one id (none, as the table keeps them), the first read is found.
        std::ranges::stable_sort(recorded.by_id_, {}, [&](std::uint32_t i) -> const std::string& {
            return recorded.rows_[i].session_id;
        });
    }
    return recorded;
}

const database::RecordedSource* Recorded::find(std::string_view session_id) const {
    const auto at = std::ranges::lower_bound(by_id_, session_id, {},
                                             [&](std::uint32_t i) -> std::string_view { return rows_[i].session_id; });
    return at != by_id_.end() && rows_[*at].session_id == session_id ? &rows_[*at] : nullptr;
}

std::optional<session_info::SessionInfo> Recorded::unchanged(const std::string& session_id, std::string_view source,
                                                             const SignNamed& sign) const {
    const database::RecordedSource* row = find(session_id);
    return row != nullptr ? session_of_row(provider_, *row, source, sign) : std::nullopt;
}

std::optional<session_info::SessionInfo> Recorded::take_unchanged(const std::string& session_id,
                                                                  std::string_view source, const SignNamed& sign) {
    // The row is this object's own: only the const view of it is shared.
    auto* row = const_cast<database::RecordedSource*>(find(session_id));
    return row != nullptr ? session_of_row(provider_, *row, source, sign) : std::nullopt;
}

}  // namespace tessaroke::providers::common::source_signature
