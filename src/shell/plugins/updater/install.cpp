#include "shell/plugins/updater/install.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"

namespace tessaroke::shell::plugins::updater {
namespace {

std::string install_error(const std::filesystem::path& target, int code) {
    return fmt::format("failed to install the update over {}: {}", common::quote_path(target),
                       common::os_error_message(code));
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// The new file gets the old one's permission bits, so it stays as runnable as it was.
mode_t executable_mode(const std::filesystem::path& target) {
    struct stat info{};
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
    return 0755;
}

}  // namespace

StagedExecutable::StagedExecutable(std::filesystem::path target, std::filesystem::path temp)
    : target_(std::move(target)), temp_(std::move(temp)) {}

StagedExecutable::StagedExecutable(StagedExecutable&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedExecutable::~StagedExecutable() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<StagedExecutable> StagedExecutable::write(const std::filesystem::path& target, std::string_view content) {
    std::string temp = (folder_of(target) / ("." + target.filename().string() + ".update-XXXXXX")).string();
    common::UniqueFd fd(::mkstemp(temp.data()));
    if (!fd) return fail(install_error(target, errno));
    StagedExecutable staged(target, temp);  // from here on, a failure removes the file
    if (::fchmod(fd.get(), executable_mode(target)) != 0) return fail(install_error(target, errno));
    if (auto written = common::write_all(fd.get(), content); !written) return fail(install_error(target, written.error().code));
    // Once fsync has succeeded the bytes are on disk; closing can no longer lose them.
    if (::fsync(fd.get()) != 0) return fail(install_error(target, errno));
    return staged;
}

Result<void> StagedExecutable::commit() && {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(install_error(target_, errno));
    temp_.clear();
    // The rename is durable only once the folder is on disk too.
    if (common::UniqueFd folder(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
        ::fsync(folder.get());
    }
    return {};
}

Result<void> install_executable(const std::filesystem::path& target, std::string_view content) {
    auto staged = TRY(StagedExecutable::write(target, content));
    return std::move(staged).commit();
}

Result<std::filesystem::path> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(fmt::format("cannot find the running executable: {}", error.message()));
    return path;
}

}  // namespace tessaroke::shell::plugins::updater
