#include "providers/common/source_signature.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/time.h"

namespace tessaroke::providers::common::source_signature {
namespace {

// Changed whenever a conversion would write something else from the same source.
constexpr std::string_view kForm = "2 ";

std::optional<session_info::DateTime> time_of(const std::optional<std::int64_t>& millis) {
    return millis ? tessaroke::common::time_from_millis(*millis) : std::nullopt;
}

}  // namespace

std::string of_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "-";
    }
    return fmt::format("{}:{}:{}:{}.{}:{}.{}", info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                       info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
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

std::string of_folder(const std::filesystem::path& folder,
                      const std::function<bool(const std::filesystem::path&)>& take) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        if (it->is_regular_file(type_error) && !type_error && (!take || take(it->path()))) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    std::string joined = "[";
    for (const auto& file : files) {
        joined += fmt::format("{}={} ", file.filename().string(), of_file(file));
    }
    joined += ']';
    return joined;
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

std::optional<session_info::SessionInfo> Recorded::unchanged(const std::string& session_id,
                                                             std::string_view source) const {
    const auto found = rows_.find(session_id);
    if (found == rows_.end()) {
        return std::nullopt;
    }
    const database::RecordedSource& row = found->second;
    if (row.signature != recorded_form(source) || row.file_size < 0 ||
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
