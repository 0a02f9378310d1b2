/*
 * Turns the lines of a gitignore-style file into patterns and decides which of them settles a
 * given path. parse reduces each line to a glob and flags, and match tries the patterns from last
 * to first through glob_match. Behind that, a backtracking Matcher compares characters in step,
 * and star tries the possible lengths of a wildcard by calling back into match, which remembers
 * failures.
 */
#include "context_files/ignore_rules.h"

#include <optional>
#include <unordered_set>

#include "common/text.h"

namespace tessaroke::context_files {
namespace {

// A glob with two or more separate stars remembers the (pattern, text) positions that already
// failed, so that such patterns stay polynomial on long names.
class Matcher {
public:
    // "a*b" and "a**b" have one run of stars and "*a*" has two. With a single run the retries
    // don't multiply, so the set is left unused.
    Matcher(std::string_view glob, std::string_view text) : glob_(glob), text_(text), remember_(star_runs(glob) >= 2) {}

    bool run() { return match(0, 0); }

private:
    static std::size_t star_runs(std::string_view glob) {
        std::size_t runs = 0;
        for (std::size_t i = 0; i < glob.size(); ++i) {
            if (glob[i] == '*' && (i == 0 || glob[i - 1] != '*')) {
                ++runs;
            }
        }
        return runs;
    }

    bool match(std::size_t p, std::size_t t) {
        if (!remember_) {
            return step(p, t);
        }
        // `t` runs from 0 to the text's size, so the factor size + 1 gives each pair its own key:
        // with 4 characters, p = 2 and t = 3 give 13.
        const std::size_t key = p * (text_.size() + 1) + t;
        if (failed_.contains(key)) {
            return false;
        }
        const bool result = step(p, t);
        // Only failures need storing, as a success ends the whole match.
        if (!result) {
            failed_.insert(key);
        }
        return result;
    }

    bool step(std::size_t p, std::size_t t) {
        while (p < glob_.size()) {
            const char c = glob_[p];
            if (c == '*') {
                return star(p, t);
            }
            if (t >= text_.size()) {
                return false;
            }
            if (c == '?') {
                if (text_[t] == '/') {
                    return false;
                }
                ++p;
            } else if (c == '[') {
                const auto next = char_class(p, static_cast<unsigned char>(text_[t]));
                if (!next) {
                    return false;
                }
                p = *next;
            } else {
                char literal = c;
                if (c == '\\') {
                    if (p + 1 >= glob_.size()) {
                        return false;  // a lone trailing backslash matches nothing
                    }
                    literal = glob_[++p];
                }
                if (text_[t] != literal) {
                    return false;
                }
                ++p;
            }
            ++t;
        }
        // The glob is used up, so the text must be too: "foo" does not match "foobar".
        return t == text_.size();
    }

    bool star(std::size_t p, std::size_t t) {
        std::size_t q = p;
        while (q < glob_.size() && glob_[q] == '*') {
            ++q;
        }
        const bool whole_component =
            q - p >= 2 && (p == 0 || glob_[p - 1] == '/') && (q == glob_.size() || glob_[q] == '/');
        if (whole_component) {
            if (q == glob_.size()) {
                // A closing "**" takes everything left, slashes included.
                return true;
            }
            // "**/" stands for zero or more whole components.
            if (match(q + 1, t)) {
                return true;
            }
            for (std::size_t i = t; i < text_.size(); ++i) {
                if (text_[i] == '/' && match(q + 1, i + 1)) {
                    return true;
                }
            }
            return false;
        }
        for (std::size_t i = t;; ++i) {
            if (match(q, i)) {
                return true;
            }
            if (i >= text_.size() || text_[i] == '/') {
                return false;
            }
        }
    }

    // The position after a class that matches `ch`, or none.
    std::optional<std::size_t> char_class(std::size_t p, unsigned char ch) const {
        std::size_t i = p + 1;
        bool negate = false;
        if (i < glob_.size() && (glob_[i] == '!' || glob_[i] == '^')) {
            negate = true;
            ++i;
        }
        bool matched = false;
        bool first = true;
        // Reads one member of the class and moves `i` past it, stepping over an escaping
        // backslash. The caller must make sure that `i` is inside the glob.
        const auto take = [&]() {
            if (glob_[i] == '\\' && i + 1 < glob_.size()) {
                ++i;
            }
            return static_cast<unsigned char>(glob_[i++]);
        };
        // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
        while (i < glob_.size() && (glob_[i] != ']' || first)) {
            first = false;
            const unsigned char low = take();
            unsigned char high = low;
            // A "-" right before the closing "]" is an ordinary character, so "[a-]" matches "a"
            // or "-".
            if (i + 1 < glob_.size() && glob_[i] == '-' && glob_[i + 1] != ']') {
                ++i;
                high = take();
            }
            if (low <= ch && ch <= high) {
                matched = true;
            }
        }
        // The equality covers both refusals: a plain class without a hit and a negated one with a
        // hit. "/" is refused even by "[!a]".
        if (i >= glob_.size() || ch == '/' || matched == negate) {
            return std::nullopt;  // an unterminated class matches nothing
        }
        return i + 1;
    }

    std::string_view glob_;
    std::string_view text_;
    bool remember_;
    std::unordered_set<std::size_t> failed_;
};

// Trailing spaces go unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
    while (!line.empty() && line.back() == ' ') {
        std::size_t backslashes = 0;
        for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) {
            ++backslashes;
        }
        // An odd count means that the space itself is escaped. With two backslashes, the first
        // escapes the second and the space goes.
        if (backslashes % 2 == 1) {
            break;
        }
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

bool glob_match(std::string_view glob, std::string_view text) { return Matcher(glob, text).run(); }

// The order of the steps matters. "!" goes first, then the final slash, so that "build/" is not
// taken as anchored; the leading slash is removed only after it has been counted, so "/build"
// becomes the anchored glob "build".
IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules rules;
    for (std::string_view line : common::split_lines(text)) {
        // A line that starts with "\#" gets past this, and the matcher then reads the "#" as a
        // literal.
        if (line.starts_with('#')) {
            continue;
        }
        line = trim_trailing_spaces(line);
        Pattern pattern;
        if (line.starts_with('!')) {
            pattern.negated = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            pattern.dir_only = true;
            line.remove_suffix(1);
        }
        pattern.anchored = line.find('/') != std::string_view::npos;
        if (line.starts_with('/')) {
            line.remove_prefix(1);
        }
        // Blank lines end here, as do "/" and "!", which have nothing left to match.
        if (line.empty()) {
            continue;
        }
        pattern.glob = std::string(line);
        rules.patterns_.push_back(std::move(pattern));
    }
    return rules;
}

IgnoreRules::Verdict IgnoreRules::match(std::string_view relative, bool is_dir) const {
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // Going backwards lets the last match win: after "*.md" and "!agents.md", "agents.md" is
    // included and "notes.md" ignored.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->dir_only && !is_dir) {
            continue;
        }
        // A pattern without a slash sees only the last component, so "*.md" matches "docs/a.md"
        // through "a.md".
        if (glob_match(it->glob, it->anchored ? relative : name)) {
            return it->negated ? Verdict::Include : Verdict::Ignore;
        }
    }
    // None differs from Include: it leaves the decision to rules farther out.
    return Verdict::None;
}

}  // namespace tessaroke::context_files
