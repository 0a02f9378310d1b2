#pragma once
// Replacing the application's executable with a verified package. The new file is written
// beside the old one and renamed over it, so the old executable keeps working until the one
// rename that swaps them; an interrupted install leaves it in place.

#include <filesystem>
#include <string_view>

#include "common/fd.h"
#include "result.h"

namespace tessaroke::shell::plugins::updater {

// A complete copy of the new executable next to the target, not yet in its place.
// Dropped without `commit`, it removes itself and the target is untouched.
class StagedExecutable {
public:
    static Result<StagedExecutable> write(const std::filesystem::path& target, std::string_view content);
    StagedExecutable(StagedExecutable&& other) noexcept;
    StagedExecutable& operator=(StagedExecutable&&) = delete;
    ~StagedExecutable();

    const std::filesystem::path& path() const { return temp_; }
    // Renames the staged file over the target.
    Result<void> commit() &&;

private:
    StagedExecutable(std::filesystem::path target, std::filesystem::path temp);
    std::filesystem::path target_, temp_;
};

Result<void> install_executable(const std::filesystem::path& target, std::string_view content);

// The running executable's path, as it is now; read at start, before an install replaces it.
Result<std::filesystem::path> current_executable();

}  // namespace tessaroke::shell::plugins::updater
