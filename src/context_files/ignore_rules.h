#pragma once
// The rules of one ignore file in the gitignore format (as `.ignore` files are written), applied
// to paths below the folder that holds the file.

#include <string>
#include <string_view>
#include <vector>

namespace tessaroke::context_files {

class IgnoreRules {
public:
    enum class Verdict { None, Ignore, Include };

    static IgnoreRules parse(std::string_view text);

    // `relative`: the path below the rules' folder, components separated by "/". The last
    // pattern that matches decides; a pattern ending in "/" only matches folders.
    Verdict match(std::string_view relative, bool is_dir) const;

    bool empty() const { return patterns_.empty(); }

private:
    struct Pattern {
        std::string glob;
        bool negated = false;
        bool dir_only = false;
        bool anchored = false;  // had a "/" before its end: matched against the whole relative path
    };
    std::vector<Pattern> patterns_;
};

// Glob matching in path mode: "*", "?" and "[...]" never match "/"; "**" standing as a whole
// component matches any number of components. A backslash makes the next character literal.
bool glob_match(std::string_view glob, std::string_view text);

}  // namespace tessaroke::context_files
