#pragma once
// A throw-away home for one test. While it lives, HOME and the XDG folders point into it and the
// file-creation mask is 022; the destructor restores all of them and removes the folder, so a
// failed assertion cannot leave the next test in this home or send it to the real one.

#include <filesystem>
#include <list>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tessaroke::testing {

// One environment variable set (or, given no value, unset) for a scope; the destructor puts
// back what was there before.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // ~/.tessaroke and its logs folder.
    std::filesystem::path data() const { return root_ / ".tessaroke"; }
    std::filesystem::path logs() const { return data() / "logs"; }

private:
    std::filesystem::path root_;
    std::list<ScopedEnv> variables_;
    mode_t saved_mask_;
};

}  // namespace tessaroke::testing
