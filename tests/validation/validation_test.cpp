/*
 * Checks that a session file is accepted only if it resolves to a regular file, within the size
 * limit, under one of the allowed folders of the home directory. The tests lay out files in a
 * temporary home and compare the returned path and size or the exact refusal text. outcome turns
 * success and refusal alike into a string, so one comparison covers both.
 */
#include "validation/validation.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::validation {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

class ValidateSessionFile : public ::testing::Test {
protected:
    fs::path make(const fs::path& relative, std::uintmax_t size) {
        const fs::path path = home_.root() / relative;
        write_file(path, "");
        fs::resize_file(path, size);  // sparse: large sizes cost nothing
        return path;
    }
    // The Validation error's detail, or the accepted size as text.
    std::string outcome(const fs::path& path) {
        auto checked = validate_session_file(path.string());
        if (!checked) {
            // Checked here so that each refusal compared by its text is also known to be of this
            // kind.
            EXPECT_EQ(checked.error().kind(), error::ErrorKind::Validation);
            return checked.error().message();
        }
        return std::to_string(checked->second);
    }

    TempHome home_;
};

TEST_F(ValidateSessionFile, AcceptsFilesInsideTheAllowedRoots) {
    const fs::path transcript = make(".tessaroke/sessions/claude-code/p/s.jsonl", 10);
    const auto checked = validate_session_file(transcript.string());
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    // The returned path is the resolved one. The expected path is resolved too, as the temporary
    // directory may itself lie behind a link.
    EXPECT_EQ(checked->first, fs::canonical(transcript));
    EXPECT_EQ(checked->second, 10u);

    EXPECT_EQ(outcome(make(".claude/projects/x/a..b.jsonl", 3)), "3");  // ".." inside a name is a name
    EXPECT_EQ(outcome(make(".codex/sessions/r.jsonl", 4)), "4");
    EXPECT_EQ(outcome(make(".local/share/opencode/storage/s.json", 5)), "5");
    EXPECT_EQ(outcome(make(".tessaroke/sessions/./dot.jsonl", 6)), "6");
}

TEST_F(ValidateSessionFile, SizeLimitIsInclusive) {
    // The limit is 100 * 1024 * 1024 = 104857600 bytes; a file of that size passes and one byte
    // more is refused.
    EXPECT_EQ(outcome(make(".codex/limit.jsonl", 104857600)), "104857600");
    const fs::path big = make(".codex/big.jsonl", 104857601);
    EXPECT_EQ(outcome(big), "Validation error: File size (104857601 bytes) exceeds maximum allowed size (104857600 "
                            "bytes): " +
                                fs::canonical(big).string());
}

TEST_F(ValidateSessionFile, RefusalsNameWhatFailed) {
    const fs::path inside = make(".claude/a/s.jsonl", 1);
    const fs::path outside = make("elsewhere/secret.txt", 1);
    // The link lies in an allowed folder but its target does not. The refusal names the target,
    // because the folder check works on the resolved path.
    fs::create_symlink(outside, home_.root() / ".claude/a/link.jsonl");
    // Starts with the same letters as .codex, so a plain text prefix test would let it in; whole
    // path components have to match.
    const fs::path sibling = make(".codex-old/s.jsonl", 1);
    // Refused although it leads to the existing s.jsonl: a '..' component is enough, and the
    // message repeats the path as given.
    const fs::path dotted = home_.root() / ".claude/a/../a/s.jsonl";
    const fs::path missing = home_.root() / ".claude/a/missing.jsonl";
    // Refusals made after resolving quote the resolved path, so their expected texts start from
    // the resolved home.
    const fs::path real_home = fs::canonical(home_.root());

    EXPECT_EQ(outcome(dotted), "Validation error: Path contains '..' component: " + dotted.string());
    EXPECT_EQ(outcome(missing),
              "Validation error: Failed to resolve path '" + missing.string() + "': No such file or directory");
    EXPECT_EQ(outcome(home_.root() / ".claude/a/link.jsonl"),
              "Validation error: Path is outside allowed directories: " + (real_home / "elsewhere/secret.txt").string());
    EXPECT_EQ(outcome(sibling), "Validation error: Path is outside allowed directories: " +
                                    (real_home / ".codex-old/s.jsonl").string());
    // Only regular files are session files.
    EXPECT_EQ(outcome(inside.parent_path()), "Validation error: Not a regular file: " + (real_home / ".claude/a").string());
}

// A home reached through a symbolic link: resolved files still lie inside the resolved roots.
TEST_F(ValidateSessionFile, HomeBehindASymbolicLink) {
    const fs::path real = home_.root() / "real-home";
    const fs::path link = home_.root() / "home-link";
    fs::create_directories(real / ".tessaroke");
    fs::create_directory_symlink(real, link);
    write_file(real / ".tessaroke/s.jsonl", "12345");
    setenv("HOME", link.c_str(), 1);
    // The file resolves to a path under real-home, so the allowed folders must be resolved as
    // well; measured against home-link it would count as outside. The other allowed folders do not
    // exist in this home, and that must not fail the call.
    const auto checked = validate_session_file((link / ".tessaroke/s.jsonl").string());
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(checked->first, fs::canonical(real / ".tessaroke/s.jsonl"));
    EXPECT_EQ(checked->second, 5u);
}

}  // namespace
}  // namespace tessaroke::validation
