/*
 * Points HOME at a new folder for as long as an object lives, and gives tests helpers to read and
 * write exact bytes and check permissions. HOME and the umask belong to the whole process, so
 * nested objects must end in reverse order of construction.
 */
#pragma once
// A throw-away HOME for one test: set on construction, the previous value and the file-creation
// mask restored and the folder removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace tessaroke::testing {

class TempHome {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-home-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        root_ = ::mkdtemp(pattern.data());
        // An unset HOME stays nullopt, distinct from an empty one, so the destructor can unset it
        // again.
        if (const char* old = std::getenv("HOME")) {
            previous_ = old;
        }
        ::setenv("HOME", root_.c_str(), 1);
        // With a fixed mask, modes do not depend on the caller's shell: a file requested with 0666
        // gets 0644.
        previous_mask_ = ::umask(022);
    }
    // A copy would restore the environment and remove the folder twice.
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome() {
        ::umask(previous_mask_);
        if (previous_) {
            ::setenv("HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ignored;
        // A test may have taken away the owner's rights, without which remove_all could not empty
        // the folder.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path data() const { return root_ / ".tessaroke"; }
    std::filesystem::path logs() const { return data() / "logs"; }

private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
    mode_t previous_mask_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Drops the file type bits, so 0100600 becomes 0600.
    return info.st_mode & 07777;
}

}  // namespace tessaroke::testing
