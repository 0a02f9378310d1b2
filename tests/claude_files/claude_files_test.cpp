/*
 * Tests the scan of a project's .claude folder, the reading of front matter from command files,
 * and the command that returns the scan as JSON. The tests build a throwaway project on disk, run
 * the scan or the read on it, and compare paths, order, metadata and error texts. TempProject owns
 * the folder for the length of one test, and scan() turns a failed scan into a test failure plus
 * an empty list.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude_files/claude_files.h"
#include "commands/browser_commands.h"
#include "support/test_app.h"

namespace tessaroke {
namespace {

namespace fs = std::filesystem;
using claude_files::ClaudeFile;
using claude_files::ClaudeFileType;
using claude_files::ClaudeMetadata;

// A project folder made for one test.
class TempProject {
public:
    TempProject() {
        // mkdtemp fills in the X's in place, so the pattern must be a mutable string. The result
        // is made canonical because the tests compare against paths the scanner reports in
        // canonical form, which would differ if the temp folder were reached through a symbolic
        // link.
        std::string pattern = (fs::temp_directory_path() / "tessaroke-claude-XXXXXX").string();
        root_ = fs::canonical(::mkdtemp(pattern.data()));
    }
    // A symbolic link inside the project is removed as a link, not followed.
    ~TempProject() { fs::remove_all(root_); }

    const fs::path& root() const { return root_; }
    fs::path operator/(const std::string& path) const { return root_ / path; }

    // Creates missing parent folders and replaces a file that already exists. Binary mode keeps
    // "\r\n" and invalid bytes exactly as given, which the size, CRLF and encoding checks depend
    // on.
    void write(const std::string& path, const std::string& bytes = "text\n") const {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path, std::ios::binary) << bytes;
    }

private:
    fs::path root_;
};

std::vector<ClaudeFile> scan(const TempProject& project) {
    auto files = claude_files::scan_claude_files(project.root().string());
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(files.has_value()) << files.error();
    return files.value_or(std::vector<ClaudeFile>{});
}

TEST(ClaudeFiles, NoClaudeFolderIsAnEmptyList) {
    TempProject project;
    EXPECT_TRUE(scan(project).empty());
    // A project path that does not exist counts as having no .claude folder, not as an error.
    auto missing = claude_files::scan_claude_files((project / "no-such-project").string());
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());
}

TEST(ClaudeFiles, AClaudeFileThatIsNotAFolderFails) {
    TempProject project;
    // Written as a regular file, so the name exists but cannot be listed.
    project.write(".claude");
    auto result = claude_files::scan_claude_files(project.root().string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ".claude exists but is not a directory: \"" + (project / ".claude").string() + "\"");

    // The path is quoted with its special characters escaped.
    project.write("we\"ird\\\tdir/.claude");
    result = claude_files::scan_claude_files((project / "we\"ird\\\tdir").string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ".claude exists but is not a directory: \"" + project.root().string() +
                                  "/we\\\"ird\\\\\\tdir/.claude\"");
}

TEST(ClaudeFiles, ListsEachKindInItsOwnPlacesAndOrder) {
    TempProject project;
    // Six of these fourteen files are listed. The other eight are near misses: an upper-case
    // extension, a wrong extension, a nested command, a bare ".md", a skill folder without
    // SKILL.md, a loose file under skills, CONFIG.JSON, and CLAUDE.md outside .claude.
    for (const char* path : {".claude/commands/review.md", ".claude/commands/a-first.md", ".claude/commands/Review.MD",
                             ".claude/commands/notes.txt", ".claude/commands/nested/x.md", ".claude/commands/.md",
                             ".claude/skills/pdf/SKILL.md", ".claude/skills/empty/README.md", ".claude/skills/loose.md",
                             ".claude/settings.local.json", ".claude/settings.json", ".claude/README.md",
                             ".claude/CONFIG.JSON", "CLAUDE.md"}) {
        project.write(path, "---\nname: x\n---\n");
    }
    fs::create_directories(project / "shared-skill");
    project.write("shared-skill/SKILL.md", "---\ndescription: linked\n---\n");
    // The link can be made only after the loop above has created .claude/skills, since this call
    // does not create parent folders.
    fs::create_directory_symlink(project / "shared-skill", project / ".claude/skills/linked");
    // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it, so reading this file
    // fails. The scan must report that on stderr and still return the rest.
    project.write(".claude/commands/bad.md", "\xc3\x28");

    ::testing::internal::CaptureStderr();
    const auto files = scan(project);
    const std::string errors = ::testing::internal::GetCapturedStderr();

    // Commands come first, then skills, config and other files, sorted by path within a kind. The
    // files were created in another order (review.md before a-first.md, settings.local.json before
    // settings.json), so creation order would not pass.
    const struct {
        const char* relative;
        const char* name;
        ClaudeFileType type;
        bool has_metadata;
    } expected[] = {
        {"commands/a-first.md", "a-first.md", ClaudeFileType::Command, true},
        {"commands/review.md", "review.md", ClaudeFileType::Command, true},
        {"skills/linked/SKILL.md", "SKILL.md", ClaudeFileType::Skill, true},
        {"skills/pdf/SKILL.md", "SKILL.md", ClaudeFileType::Skill, true},
        {"settings.json", "settings.json", ClaudeFileType::Config, false},  // front matter is not read
        {"settings.local.json", "settings.local.json", ClaudeFileType::Config, false},
        {"README.md", "README.md", ClaudeFileType::Other, false},
    };
    // Stops the test on a wrong count, because the loop and the fixed indexes below rely on both
    // lists having the same length.
    ASSERT_EQ(files.size(), std::size(expected));
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].relative_path, expected[i].relative);
        EXPECT_EQ(files[i].file_name, expected[i].name) << expected[i].relative;
        EXPECT_EQ(files[i].file_type, expected[i].type) << expected[i].relative;
        EXPECT_EQ(files[i].metadata.has_value(), expected[i].has_metadata) << expected[i].relative;
    }
    // For a linked skill the two paths differ: relative_path keeps the link's name,
    // skills/linked/SKILL.md, while file_path points at the link's target.
    EXPECT_EQ(files[2].file_path, (project / "shared-skill/SKILL.md").string());  // canonical
    EXPECT_EQ(files[2].metadata->description, "linked");
    // The three lines of the shared text take 4 + 8 + 4 bytes.
    EXPECT_EQ(files[1].size, 16u);
    const std::string bad = (project / ".claude/commands/bad.md").string();
    EXPECT_NE(errors.find("Failed to read command file \"" + bad + "\": Failed to read file \"" + bad + "\": "),
              std::string::npos)
        << errors;
}

TEST(ClaudeFiles, FrontMatterOfCommands) {
    // An absent metadata value means no front matter block was found; a present one with two empty
    // fields means a block without a known key. In "double then single" the order matters: taking
    // off single quotes first would find none at the ends and leave 'both' quoted.
    const struct {
        const char* name;
        std::string text;
        std::optional<ClaudeMetadata> metadata;
    } cases[] = {
        {"plain", "---\nname: review\ndescription: Review the diff\n---\nBody\n", ClaudeMetadata{"review", "Review the diff"}},
        {"double quotes", "---\nname: \"review\"\n---\n", ClaudeMetadata{"review", std::nullopt}},
        {"single quotes", "---\nname: 'review'\n---\n", ClaudeMetadata{"review", std::nullopt}},
        {"quotes inside stay", "---\ndescription: say \"hi\" now\n---\n", ClaudeMetadata{std::nullopt, "say \"hi\" now"}},
        {"only a leading quote", "---\nname: \"open\n---\n", ClaudeMetadata{"open", std::nullopt}},
        {"double then single", "---\nname: \"'both'\"\n---\n", ClaudeMetadata{"both", std::nullopt}},
        {"value with a colon", "---\ndescription: a: b\n---\n", ClaudeMetadata{std::nullopt, "a: b"}},
        {"later key wins, CRLF and spaces", "  ---  \r\nname: one\r\n  name  :  two  \r\n---\r\n",
         ClaudeMetadata{"two", std::nullopt}},
        {"unicode spaces trimmed", "---\nname:\xc2\xa0spaced\xe3\x80\x80\n---\n", ClaudeMetadata{"spaced", std::nullopt}},
        {"keys are case-sensitive", "---\nName: Big\n---\n", ClaudeMetadata{std::nullopt, std::nullopt}},
        {"lines without a colon pass", "---\njust words\n---\n", ClaudeMetadata{std::nullopt, std::nullopt}},
        {"adjacent markers", "---\n---\n", ClaudeMetadata{std::nullopt, std::nullopt}},
        {"no closing marker", "---\nname: x\n", std::nullopt},
        {"only one line", "---\n", std::nullopt},
        {"not at the top", "\n---\nname: x\n---\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    TempProject project;
    for (const auto& c : cases) {
        // The same file is overwritten for each case, so nothing carries over from the one before.
        project.write(".claude/commands/c.md", c.text);
        auto file = claude_files::read_claude_file(project / ".claude/commands/c.md", project / ".claude",
                                                   ClaudeFileType::Command);
        ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error();
        // Must hold before the fields are compared, since the block below dereferences both sides.
        ASSERT_EQ(file->metadata.has_value(), c.metadata.has_value()) << c.name;
        if (c.metadata) {
            EXPECT_EQ(file->metadata->name, c.metadata->name) << c.name;
            EXPECT_EQ(file->metadata->description, c.metadata->description) << c.name;
        }
        // The content stays the whole file, front matter and line endings included.
        EXPECT_EQ(file->content, c.text) << c.name;
    }
}

TEST(ClaudeFiles, CommandRepliesWithKeysInOrder) {
    TempProject project;
    project.write(".claude/commands/go.md", "---\nname: go\n---\n");
    project.write(".claude/settings.json", "{}");
    static const shell::App app = shell::Builder().build(testing::test_context());
    shell::Invocation invocation;
    invocation.command = "scan_claude_files";
    invocation.args = {{"cwd", project.root().string()}};
    auto reply = commands::scan_claude_files(commands::Call(app.handle(), invocation));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_EQ(reply->size(), 2u);
    const std::string command_path = (project / ".claude/commands/go.md").string();
    // Comparing the dumped text pins the order of the keys as well as their values. The size is 4
    // + 9 + 4 = 17 bytes, and a missing description is written as null, not dropped.
    EXPECT_EQ((*reply)[0].dump(), R"({"file_name":"go.md","file_path":")" + command_path +
                                      R"(","relative_path":"commands/go.md","content":"---\nname: go\n---\n",)"
                                      R"("size":17,"file_type":"command","metadata":{"name":"go","description":null}})");
    EXPECT_EQ((*reply)[1]["file_type"], "config");
    EXPECT_EQ((*reply)[1]["metadata"], nullptr);

    // Without cwd the command must fail with an error naming both the argument and the command.
    invocation.args = nlohmann::ordered_json::object();
    EXPECT_EQ(commands::scan_claude_files(commands::Call(app.handle(), invocation)).error(),
              "invalid args `cwd` for command `scan_claude_files`: command scan_claude_files missing required key cwd");
}

}  // namespace
}  // namespace tessaroke
