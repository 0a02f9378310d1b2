#include "providers/common/source_signature.h"

#include <algorithm>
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

// The signature as it is digested: without its marks and paths, as signatures were before they
// carried them, so rows recorded then still match. `with_identity` false leaves out what a copy
// changes too.
std::string digested_text(std::string_view source, bool with_identity) {
    std::string text;
    text.reserve(source.size());
    bool in_identity = false;
    bool in_path = false;
    for (const char c : source) {
        if (c == kIdentityStart || c == kIdentityEnd) {
            in_identity = c == kIdentityStart;
        } else if (c == kPathStart || c == kPathEnd) {
            in_path = c == kPathStart;
        } else if (!in_path && (with_identity || !in_identity)) {
            text += c;
        }
    }
    return text;
}

std::string identity_of(const struct stat& info) { return fmt::format("{}:{}:", info.st_dev, info.st_ino); }
std::string facts_of(const struct stat& info) {
    return fmt::format("{}:{}.{}:", info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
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
void append_stat(std::string& to, const struct stat& info, const std::filesystem::path* path) {
    fmt::format_to(std::back_inserter(to), "{}{}{}{}{}{}.{}{}", kIdentityStart, identity_of(info), kIdentityEnd,
                   facts_of(info), kIdentityStart, info.st_ctim.tv_sec, info.st_ctim.tv_nsec, kIdentityEnd);
    if (path != nullptr) {
        to += kPathStart;
        to += path->native();
        to += kPathEnd;
    }
}

// A name as signed: a mark in it would be read as one.
void append_name(std::string& to, std::string_view name) {
    for (const char c : name) {
        to += is_mark(c) ? '?' : c;
    }
}

// `folder_path`, when given, is what the files' paths are signed below.
std::string of_listing(Result<tessaroke::common::FolderFiles> files, const TakeFile& take,
                       std::vector<std::string>* signed_names, const std::filesystem::path* folder_path) {
    std::string joined = "[";
    // Each file is examined by its name in the open folder rather than by its whole path: a
    // folder of many small records costs one look-up per file.
    if (files) {
        for (auto& name : files->names) {
            if (take && !take(std::filesystem::path(name))) {
                continue;
            }
            const auto info = tessaroke::common::fstatat(files->folder(), name.c_str(), 0);
            append_name(joined, name);
            joined += '=';
            if (info) {
                const std::filesystem::path path = folder_path != nullptr ? *folder_path / name : std::filesystem::path();
                append_stat(joined, *info, folder_path != nullptr ? &path : nullptr);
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
    return joined;
}

}  // namespace

std::string of_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "-";
    }
    std::string text;
    append_stat(text, info, &path);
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
    return of_listing(tessaroke::common::list_regular_files(folder), take, signed_names, &folder);
}

std::string of_folder_at(int base, const std::string& name, const std::filesystem::path& path, const TakeFile& take,
                         std::vector<std::string>* signed_names) {
    return of_listing(tessaroke::common::list_regular_files_at(base, name.c_str()), take, signed_names, &path);
}

bool is_intact(const std::filesystem::path& canonical_file, std::uint64_t recorded_size) {
    struct stat info {};
    return ::stat(canonical_file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) == recorded_size;
}

// A digest: a row keeps a fixed size however many side files a session has, and a file name
// that is not UTF-8 never reaches a text column.
std::string recorded_form(std::string_view source, std::string_view content) {
    return fmt::format("{}{} {} {}", kForm, tessaroke::common::sha256_hex(digested_text(source, true)),
                       tessaroke::common::sha256_hex(digested_text(source, false)), content);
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
    if (parts->whole != tessaroke::common::sha256_hex(digested_text(signed_source, true))) {
        if (parts->loose.empty() || parts->content == "-" ||
            parts->loose != tessaroke::common::sha256_hex(digested_text(signed_source, false))) {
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
