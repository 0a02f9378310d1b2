#pragma once
// What a session's canonical file was converted from, told cheaply: a scan that finds a
// session's source as it was when its row was recorded, and the canonical file still there at
// its recorded size, hands the session on from its row instead of converting it again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/files.h"
#include "database/sessions.h"
#include "providers/common/session_info.h"

namespace tessaroke::providers::common::source_signature {

// A file as the system sees it: device, inode, size, and modification and status-change times
// in nanoseconds. The status-change time moves on every write, rename or touch, so a file
// rewritten with the same size and set back to its old modification time still differs.
// "-" for a file that cannot be examined (gone, or not there yet).
std::string of_file(const std::filesystem::path& path);
// Several files, in the order given.
std::string of_files(std::span<const std::filesystem::path> paths);

// What of_folder gives for a folder that is not there, or holds none of the files it takes.
inline constexpr std::string_view kNoFiles = "[]";

// The regular files directly in `folder` that `take` accepts, by name: one added, removed or
// changed changes it. kNoFiles for a folder that is not there. `take` is given each file's name
// alone. `signed_names`, when given, gets the names of the files signed, in the order signed
// (byte order), so a caller that goes on to read them needs no listing of its own.
using TakeFile = std::function<bool(const std::filesystem::path&)>;
std::string of_folder(const std::filesystem::path& folder, const TakeFile& take = {},
                      std::vector<std::string>* signed_names = nullptr);
// The same for the folder `name` in the open folder `base`, which is at `path`.
std::string of_folder_at(int base, const std::string& name, const std::filesystem::path& path,
                         const TakeFile& take = {}, std::vector<std::string>* signed_names = nullptr);

// The same for a caller that tells the files it signs by their names alone (no path is made of
// each), appended to `to`; `name` is looked up in the open folder `base` (or AT_FDCWD).
using TakeName = bool (*)(std::string_view name);
void append_folder_at(std::string& to, int base, const char* name, std::string_view path, TakeName take,
                      std::vector<std::string>* signed_names = nullptr);

// Whether the canonical file is there with the size its row records (nothing of it is read).
bool is_intact(const std::filesystem::path& canonical_file, std::uint64_t recorded_size);

// The signature a row records for a source whose signature is `source`: digests of it, tagged
// with the form of the conversion, so that rows written by another form never match, and the
// digest of the signed files' content when the conversion saw it (a ContentWatch's), else "-".
std::string recorded_form(std::string_view source, std::string_view content = "-");

// A file of a signature, as views into it: its device and inode, its size and modification
// time as signed, and the path it was signed at, when it was.
struct SignedFile {
    std::string_view identity;  // "{dev}:{ino}:"
    std::string_view facts;     // "{size}:{mtime}:"
    std::optional<std::string_view> path;
};

// While it lives, takes what the files of `source` held as its thread reads them, whole or in
// pieces (a conversion reads them anyway), so a row can keep their content's digest with no
// second read.
class ContentWatch {
public:
    explicit ContentWatch(std::string_view source);
    ContentWatch(const ContentWatch&) = delete;
    ContentWatch& operator=(const ContentWatch&) = delete;

    // The digest of the signed files' content; "-" unless each was read whole as it was signed.
    std::string digest() const;

private:
    // Whether `info` is a signed file whose content is not known yet; its content is then
    // `digest`, when given.
    bool match(const struct stat& info, const std::string* digest);
    void seen(const struct stat& info, std::string_view content);

    // A session of the older OpenCode tree signs tens of thousands of files, and a scan watches
    // a dozen such sessions at once: each file's identity and facts are kept end to end in
    // keys_, and its content's digest in digests_, rather than in strings and nodes of their own.
    struct Watched {
        std::size_t at = 0;  // in keys_: the identity, then the facts
        std::uint32_t identity = 0;
        std::uint32_t facts = 0;
    };
    std::string_view identity(std::size_t i) const { return {keys_.data() + files_[i].at, files_[i].identity}; }
    std::string_view facts(std::size_t i) const {
        return {keys_.data() + files_[i].at + files_[i].identity, files_[i].facts};
    }

    std::string keys_;
    std::vector<Watched> files_;
    // The places in files_ by identity, then place: a session of many files reads each of them,
    // and a look through all of them for each read would grow with their square.
    std::vector<std::uint32_t> by_identity_;
    std::string digests_;      // each file's SHA-256, 32 bytes apiece in files_'s order
    std::vector<bool> known_;  // whether each file's digest is in digests_
    tessaroke::common::ReadTap tap_;
};

// The signature of the file(s) of another session a conversion read, by that session's id.
using SignNamed = std::function<std::string(const std::string& session_id)>;
// The same with the files of the sessions the conversion read taken in, and their ids kept in
// the clear after the digest, so a later scan can sign those files again before reading
// anything. Ids that are not plain file names (or hold a space) are left out.
std::string recorded_form(std::string_view source, std::span<const std::string> named, const SignNamed& sign,
                          std::string_view content = "-");

// The sessions of one provider whose rows record a source signature.
class Recorded {
public:
    // Nothing recorded when the database cannot be read: every session is then converted.
    static Recorded load(std::string_view provider);

    // The session as its row records it, when its source signature is `source` (with the files
    // of the sessions its row names, signed by `sign`, as they were) and its canonical file is
    // intact; none otherwise. A source whose files were copied to new inodes with their bytes,
    // sizes and times kept counts as the same once its content is read and found equal: the
    // session then carries the new signature, marked `signature_refreshed`.
    std::optional<session_info::SessionInfo> unchanged(const std::string& session_id, std::string_view source,
                                                       const SignNamed& sign = {}) const;
    // The same for a caller that asks about the session this once: the row's texts are moved into
    // the session rather than copied (the row is of no use afterwards). Other sessions' rows may
    // be asked about on other threads meanwhile.
    std::optional<session_info::SessionInfo> take_unchanged(const std::string& session_id, std::string_view source,
                                                            const SignNamed& sign = {});

    bool empty() const { return rows_.empty(); }

private:
    std::string provider_;
    // Where the row of a session id is: the rows as read, and their places in order of their ids
    // (thousands of rows are looked up faster so than they are put into a map of their own).
    const database::RecordedSource* find(std::string_view session_id) const;

    std::vector<database::RecordedSource> rows_;
    std::vector<std::uint32_t> by_id_;
};

}  // namespace tessaroke::providers::common::source_signature
