#include "providers/common/source_signature.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/names.h"
#include "common/time.h"

namespace tessaroke::providers::common::source_signature {
namespace {

// Changed whenever a conversion would write something else from the same source.
constexpr std::string_view kForm = "2 ";

std::optional<session_info::DateTime> time_of(const std::optional<std::int64_t>& millis) {
    return millis ? tessaroke::common::time_from_millis(*millis) : std::nullopt;
}

void append_stat(std::string& to, const struct stat& info) {
    fmt::format_to(std::back_inserter(to), "{}:{}:{}:{}.{}:{}.{}", info.st_dev, info.st_ino, info.st_size,
                   info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
}

std::string of_listing(Result<tessaroke::common::FolderFiles> files, const TakeFile& take,
                       std::vector<std::string>* signed_names) {
    std::string joined = "[";
    // Each file is examined by its name in the open folder rather than by its whole path: a
    // folder of many small records costs one look-up per file.
    if (files) {
        for (auto& name : files->names) {
            if (take && !take(std::filesystem::path(name))) {
                continue;
            }
            const auto info = tessaroke::common::fstatat(files->folder(), name.c_str(), 0);
            joined += name;
            joined += '=';
            if (info) {
                append_stat(joined, *info);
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
    append_stat(text, info);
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
    return of_listing(tessaroke::common::list_regular_files(folder), take, signed_names);
}

std::string of_folder_at(int base, const std::string& name, const TakeFile& take,
                         std::vector<std::string>* signed_names) {
    return of_listing(tessaroke::common::list_regular_files_at(base, name.c_str()), take, signed_names);
}

bool is_intact(const std::filesystem::path& canonical_file, std::uint64_t recorded_size) {
    struct stat info {};
    return ::stat(canonical_file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) == recorded_size;
}

// A digest: a row keeps a fixed size however many side files a session has, and a file name
// that is not UTF-8 never reaches a text column.
std::string recorded_form(std::string_view source) {
    return fmt::format("{}{}", kForm, tessaroke::common::sha256_hex(source));
}

std::string recorded_form(std::string_view source, std::span<const std::string> named, const SignNamed& sign) {
    if (named.empty() || !sign) {
        return recorded_form(source);
    }
    std::string signed_source(source);
    std::string ids;
    for (const auto& id : named) {
        if (!tessaroke::common::is_plain_file_name(id) || id.find(' ') != std::string::npos) {
            continue;
        }
        fmt::format_to(std::back_inserter(signed_source), " {}={}", id, sign(id));
        ids += ' ';
        ids += id;
    }
    return recorded_form(signed_source) + ids;
}

Recorded Recorded::load(std::string_view provider) {
    Recorded recorded;
    recorded.provider_ = provider;
    if (auto rows = database::get_recorded_sources(provider)) {
        for (auto& row : *rows) {
            std::string id = row.session_id;
            recorded.rows_.emplace(std::move(id), std::move(row));
        }
    }
    return recorded;
}

std::optional<session_info::SessionInfo> Recorded::unchanged(const std::string& session_id, std::string_view source,
                                                             const SignNamed& sign) const {
    const auto found = rows_.find(session_id);
    if (found == rows_.end()) {
        return std::nullopt;
    }
    const database::RecordedSource& row = found->second;
    // "<form> <digest>", then the ids of the sessions the conversion read.
    std::vector<std::string> named;
    const std::string_view text = row.signature;
    for (std::size_t at = text.find(' ', text.find(' ') + 1); at != std::string_view::npos && sign;) {
        const std::size_t end = text.find(' ', at + 1);
        named.emplace_back(text.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
        at = end;
    }
    if (row.signature != recorded_form(source, named, sign) || row.file_size < 0 ||
        !is_intact(row.file_path, static_cast<std::uint64_t>(row.file_size))) {
        return std::nullopt;
    }
    session_info::SessionInfo info;
    info.provider = provider_;
    info.project_name = row.project;
    info.session_id = row.session_id;
    info.file_path = row.file_path;
    info.file_name = row.file_name;
    info.session_start_time = time_of(row.start_millis);
    info.session_end_time = time_of(row.end_millis);
    info.duration_ms = row.duration_ms;
    info.file_size = static_cast<std::uint64_t>(row.file_size);
    info.cwd = row.cwd;
    info.git_branch = row.git_branch;
    info.source_signature = row.signature;
    info.recorded = true;
    return info;
}

}  // namespace tessaroke::providers::common::source_signature
