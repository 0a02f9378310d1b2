/*
 * Checks the two layers of ignore matching with tables: glob_match compares one pattern with one
 * path, and IgnoreRules parses the text of an ignore file and decides by its last matching line.
 * Neither test touches the disk; paths are plain strings, and whether one is a folder is passed
 * in.
 */
#include <gtest/gtest.h>

#include "context_files/ignore_rules.h"

namespace tessaroke {
namespace {

using context_files::glob_match;
using context_files::IgnoreRules;
using Verdict = IgnoreRules::Verdict;

TEST(GlobMatch, PathModeRules) {
    // The last case has no "b" to find, so plain backtracking could try over two trillion
    // placements of the seven letters among 200. The table keeps a pointer into this string, which
    // must therefore outlive it.
    const std::string many_a(200, 'a');
    const struct {
        const char* glob;
        const char* text;
        bool matches;
    } cases[] = {
        {"*.md", "CLAUDE.md", true},
        {"*.md", "dir/CLAUDE.md", false},  // a star stops at "/"
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"**/build", "build", true},
        {"**/build", "x/y/build", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"a/**", "a/x/y", true},
        {"a/**", "a", false},
        {"a**b", "axxb", true},  // not a whole component: a plain star
        {"a**b", "a/b", false},
        {"[abc].txt", "b.txt", true},
        {"[!abc].txt", "b.txt", false},
        {"[^abc].txt", "d.txt", true},
        {"[a-c]x", "cx", true},
        {"[a-c]x", "dx", false},
        {"[]]", "]", true},
        {"[a", "a", false},  // unterminated class matches nothing
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"\\#x", "#x", true},
        {"trailing\\", "trailing\\", false},
        {"*a*a*a*a*a*a*a*b", many_a.c_str(), false},  // answers at once, without backtracking forever
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.glob, c.text), c.matches) << c.glob << " vs " << c.text;
    }
}

TEST(IgnoreRules, LastMatchingPatternDecides) {
    // Covers the line syntax: comments and blank lines are skipped, trailing spaces are dropped
    // unless escaped, "\!" is a literal exclamation mark, and a carriage return at the end is
    // removed.
    const auto rules = IgnoreRules::parse(
        "# comment\n"
        "\n"
        "*.log\n"
        "!keep.log\n"
        "out/\n"
        "/top.txt\n"
        "docs/*.tmp\n"
        "spaced \n"
        "escaped\\ \n"
        "\\!bang\n"
        "crlf\r\n");
    const struct {
        const char* path;
        bool is_dir;
        Verdict verdict;
    } cases[] = {
        {"a.log", false, Verdict::Ignore},
        {"deep/a.log", false, Verdict::Ignore},
        {"keep.log", false, Verdict::Include},
        {"out", true, Verdict::Ignore},
        {"out", false, Verdict::None},  // "out/" only matches folders
        {"x/out", true, Verdict::Ignore},
        {"top.txt", false, Verdict::Ignore},
        {"x/top.txt", false, Verdict::None},  // anchored to the rules' folder
        {"docs/a.tmp", false, Verdict::Ignore},
        {"x/docs/a.tmp", false, Verdict::None},
        {"spaced", false, Verdict::Ignore},
        {"escaped ", false, Verdict::Ignore},
        {"!bang", false, Verdict::Ignore},
        {"crlf", false, Verdict::Ignore},
        {"# comment", false, Verdict::None},
        {"other", false, Verdict::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules.match(c.path, c.is_dir), c.verdict) << c.path;
    }
}

}  // namespace
}  // namespace tessaroke
