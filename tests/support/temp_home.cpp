#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

namespace tessaroke::testing {
namespace {

// What decides every location the back end uses.
constexpr std::pair<const char*, const char*> kVariables[] = {
    {"HOME", ""},
    {"XDG_CONFIG_HOME", ".config"},
    {"XDG_DATA_HOME", ".local/share"},
    {"XDG_CACHE_HOME", ".cache"},
    {"XDG_STATE_HOME", ".local/state"},
};

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        saved_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        // Going on would run the test in the real home.
        throw std::runtime_error("cannot make a temporary home from " + pattern);
    }
    root_ = pattern;
    for (const auto& [name, relative] : kVariables) {
        variables_.emplace_back(name, (*relative == '\0' ? root_ : root_ / relative).string());
    }
    saved_mask_ = ::umask(022);
}

TempHome::~TempHome() {
    ::umask(saved_mask_);
    std::error_code ignored;
    // A test may have taken its own rights away from the home to provoke an error.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
}

}  // namespace tessaroke::testing
