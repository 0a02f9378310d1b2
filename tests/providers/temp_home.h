/*
 * Gives a test its own home folder and two small file helpers. TempHome creates the folder,
 * records three environment variables and then redirects them; its destructor puts the recorded
 * values back and removes the folder. The environment belongs to the whole process, so objects
 * that overlap must be destroyed in reverse order of creation.
 */
#pragma once
// A temporary home folder for one test: HOME and the XDG folders point into it while it lives,
// so nothing a test does reaches the real home.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tessaroke::providers::test {

class TempHome {
public:
    TempHome() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/tessaroke-providers-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        root_ = made != nullptr ? made : "/tmp";
        // Saving comes before the first setenv; afterwards the old values could no longer be read.
        save("HOME");
        save("XDG_CONFIG_HOME");
        save("XDG_DATA_HOME");
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
    }
    ~TempHome() {
        for (const auto& [name, value] : saved_) {
            // No value means the variable was unset, which differs from set but empty.
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }

private:
    void save(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        // The text is copied, since a later setenv may invalidate the pointer getenv returned.
        saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }

    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes `content` to `path`, creating its folders.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_all(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tessaroke::providers::test
