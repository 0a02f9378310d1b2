/*
 * Runs the context file scanner, and the command wrapped around it, on small folder trees built on
 * the real disk. Each test fills a TempTree with files, ignore rules and sometimes a git
 * repository, scans a folder and compares the relative paths or whole records that come back. The
 * fixture points libgit2 at an empty configuration folder shared by the suite, so a test that
 * writes a configuration there has to remove it before it ends.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/browser_commands.h"
#include "git/git.h"
#include "context_files/context_files.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke {
namespace {

namespace fs = std::filesystem;
using context_files::ContextFile;

// A folder tree made for one test.
class TempTree {
public:
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "tessaroke-context-XXXXXX").string();
        // Resolves links in the temporary folder's own path, such as /tmp on macOS. The scanner
        // reports canonical paths, and comparisons with paths built from this root would otherwise
        // fail.
        root_ = fs::canonical(::mkdtemp(pattern.data()));
    }
    ~TempTree() { fs::remove_all(root_); }

    const fs::path& root() const { return root_; }
    fs::path operator/(const std::string& path) const { return root_ / path; }

    // The default text is enough where only the name matters; missing parent folders are created.
    void write(const std::string& path, const std::string& bytes = "# notes\n") const {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path, std::ios::binary) << bytes;
    }
    // An empty path makes the tree's root the repository. ASSERT_EQ needs a void function and
    // returns only from this helper, not from the calling test.
    void git_init(const std::string& path = "") const {
        git::ensure_init();
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_init(&raw, (root_ / path).c_str(), 0), 0);
        git_repository_free(raw);
    }

private:
    fs::path root_;
};

std::vector<std::string> relative_paths(const fs::path& cwd) {
    auto files = context_files::scan_context_files(cwd.string());
    // A failed scan is recorded with its error text, and the empty list below then lets the test
    // go on without reading a missing value.
    EXPECT_TRUE(files.has_value()) << files.error();
    std::vector<std::string> paths;
    for (const auto& file : files.value_or(std::vector<ContextFile>{})) {
        // The scanner's order is kept, so comparing the result with a list also checks the
        // sorting.
        paths.push_back(file.relative_path);
    }
    return paths;
}

// Keeps the user's own git configuration (a global excludes file) out of the tests.
class ContextFiles : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. libgit2 must be initialised before its
    // options can be set.
    static void SetUpTestSuite() {
        git::ensure_init();
        config_home_ = new TempTree();
        for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
            // Search paths are global to libgit2, so every repository opened later in this process
            // looks for its system, XDG and global configuration in this folder.
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, config_home_->root().c_str());
        }
    }
    static void TearDownTestSuite() {
        delete config_home_;
        config_home_ = nullptr;
    }
    // Shared by the tests of the suite and valid from SetUpTestSuite to TearDownTestSuite. It is a
    // pointer so that the folder is made and removed at those points, not during static
    // initialisation.
    static TempTree* config_home_;
};
TempTree* ContextFiles::config_home_ = nullptr;

// A missing folder and a path that is a file give different errors, while an existing folder
// without matching names is a success with an empty list.
TEST_F(ContextFiles, TheFolderMustExistAndBeAFolder) {
    TempTree tree;
    tree.write("file.txt");
    const std::string missing = (tree / "missing").string();
    const std::string file = (tree / "file.txt").string();
    EXPECT_EQ(context_files::scan_context_files(missing).error(), "Directory does not exist: " + missing);
    EXPECT_EQ(context_files::scan_context_files(file).error(), "Path is not a directory: " + file);
    auto none = context_files::scan_context_files(tree.root().string());
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
}

// A transcript's working folder may be "/": the walk would read the whole file system.
TEST_F(ContextFiles, TheRootAndFoldersAboveTheHomeAreRefused) {
    TempTree tree;
    fs::create_directories(tree / "users/ada/project");
    tree.write("users/ada/project/CLAUDE.md");
    // Moves the home into the tree, so that the folders above it can be scanned without touching
    // the real ones.
    const testing::ScopedEnv home("HOME", (tree / "users/ada").string());
    // Covers the file system root, the home's parent and its grandparent. Each contains the home
    // folder, so each must be refused before any walking starts.
    for (const fs::path& refused : {fs::path("/"), tree / "users", tree.root()}) {
        const auto scanned = context_files::scan_context_files(refused.string());
        ASSERT_FALSE(scanned.has_value()) << refused;
        EXPECT_EQ(scanned.error(), fmt::format("Refusing to scan {}: it holds the home folder", refused.string()));
    }
    // The home itself and folders below it are still allowed; only folders strictly above it are
    // refused.
    EXPECT_EQ(relative_paths(tree / "users/ada"), std::vector<std::string>{"project/CLAUDE.md"});
    EXPECT_EQ(relative_paths(tree / "users/ada/project"), std::vector<std::string>{"CLAUDE.md"});
}

// Names match as a whole and in any letter case, hidden folders are entered, and names with
// something added before or after are left out.
TEST_F(ContextFiles, FindsTheThreeNamesInAnyCaseSortedByPath) {
    TempTree tree;
    for (const char* path : {"CLAUDE.md", "sub/AGENTS.md", "a/GEMINI.md", "lower/claude.md", "mixed/Agents.MD",
                             "g/gemini.MD", "Zed/CLAUDE.md", ".hidden/deeper/CLAUDE.md", "CLAUDE.md.bak",
                             "CLAUDE.markdown", "README.md", "xCLAUDE.md"}) {
        tree.write(path);
    }
    // Not an instruction file, however named: a folder, a FIFO, non-text bytes.
    fs::create_directories(tree / "folder/AGENTS.md");
    // Opening a FIFO for reading waits for a writer, so a scan that tried to read this one would
    // hang instead of failing.
    ASSERT_EQ(::mkfifo((tree / "GEMINI.md").c_str(), 0600), 0);
    // The bytes 0xff and 0xfe never occur in valid UTF-8. This file must be left out with a
    // message on stderr, without failing the whole scan.
    tree.write("bad/CLAUDE.md", "\xff\xfe not text");

    ::testing::internal::CaptureStderr();
    const auto paths = relative_paths(tree.root());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The order is by byte value: "." comes before capitals and capitals before small letters, so
    // "Zed" precedes "a".
    EXPECT_EQ(paths, (std::vector<std::string>{".hidden/deeper/CLAUDE.md", "CLAUDE.md", "Zed/CLAUDE.md", "a/GEMINI.md",
                                               "g/gemini.MD", "lower/claude.md", "mixed/Agents.MD", "sub/AGENTS.md"}));
    const std::string bad = (tree / "bad/CLAUDE.md").string();
    // The path appears twice because the scanner's message wraps that of the file reader. The
    // search stops at the last colon and leaves the reason open.
    EXPECT_NE(errors.find("Failed to read context file \"" + bad + "\": Failed to read file \"" + bad + "\": "),
              std::string::npos)
        << errors;
}

// A link to a file is followed, a link to a folder is not. The record of a followed link takes its
// names from the link but its path, content and size from the target.
TEST_F(ContextFiles, RecordsCarryNameCanonicalPathContentAndSize) {
    TempTree tree;
    tree.write("outside/target.md", "shared rules\n");
    tree.write("outside/CLAUDE.md");
    tree.write("proj/docs/claude.md", "hello");
    fs::create_symlink(tree / "outside/target.md", tree / "proj/AGENTS.md");
    fs::create_directory_symlink(tree / "outside", tree / "proj/linked");  // never entered
    fs::create_directory_symlink(tree / "proj", tree / "proj/docs/loop");  // a loop, never entered

    // A trailing slash and a "." in the argument do not change the relative paths.
    auto files = context_files::scan_context_files((tree / "proj").string() + "/./");
    ASSERT_TRUE(files.has_value()) << files.error();
    // Entering "linked" would add outside/CLAUDE.md as another record, and following "loop" would
    // lead back into proj, so the exact count covers both links.
    ASSERT_EQ(files->size(), 2u);
    const ContextFile& link = (*files)[0];
    EXPECT_EQ(link.file_name, "AGENTS.md");
    EXPECT_EQ(link.relative_path, "AGENTS.md");
    EXPECT_EQ(link.file_path, (tree / "outside/target.md").string());
    EXPECT_EQ(link.content, "shared rules\n");
    // The size is in bytes and includes the newline: twelve characters of "shared rules" and one
    // more give 13.
    EXPECT_EQ(link.size, 13u);
    const ContextFile& plain = (*files)[1];
    EXPECT_EQ(plain.file_name, "claude.md");
    EXPECT_EQ(plain.relative_path, "docs/claude.md");
    EXPECT_EQ(plain.file_path, (tree / "proj/docs/claude.md").string());
    EXPECT_EQ(plain.size, 5u);

    const nlohmann::ordered_json json = plain;
    // Compares the whole text, so both the key names and their order are fixed. The path is
    // inserted as it is, which works while it holds no characters that JSON escapes.
    EXPECT_EQ(json.dump(), R"({"file_name":"claude.md","file_path":")" + plain.file_path +
                               R"(","relative_path":"docs/claude.md","content":"hello","size":5})");
}

// Two folders get identical content and only one becomes a repository, so the difference in
// results comes from that alone: without a repository, .gitignore is not consulted.
TEST_F(ContextFiles, GitIgnoreRulesCountOnlyInsideARepository) {
    TempTree tree;
    for (const char* project : {"plain", "repo"}) {
        const std::string base = std::string(project) + "/";
        tree.write(base + ".gitignore", "ignored/\n*.tmp\n");
        tree.write(base + "ignored/CLAUDE.md");
        tree.write(base + "kept/CLAUDE.md");
    }
    tree.git_init("repo");
    EXPECT_EQ(relative_paths(tree / "plain"), (std::vector<std::string>{"ignored/CLAUDE.md", "kept/CLAUDE.md"}));
    EXPECT_EQ(relative_paths(tree / "repo"), (std::vector<std::string>{"kept/CLAUDE.md"}));
}

// Each rule source hides a file that nothing else would hide: the root .gitignore, one in a
// subfolder, .git/info/exclude and the global excludes file. The .git folder must be skipped with
// no rule naming it.
TEST_F(ContextFiles, RepositoryRulesFromEverySource) {
    TempTree tree;
    tree.git_init();
    tree.write(".gitignore", "root-ignored/\nsub/private/\nGEMINI.md\n");
    tree.write("sub/.gitignore", "nested-ignored/\n");
    tree.write(".git/info/exclude", "excluded/\n");
    tree.write("global-ignore", "global-ignored/\n");
    tree.write("kept/.ignore", "!GEMINI.md\n");  // `.ignore` decides before `.gitignore`
    // Written to the folder that libgit2 searches for the global configuration, so
    // core.excludesfile takes effect as it would from a user's own .gitconfig.
    config_home_->write(".gitconfig", "[core]\n\texcludesfile = " + (tree / "global-ignore").string() + "\n");
    for (const char* path : {"CLAUDE.md", "root-ignored/CLAUDE.md", "sub/private/CLAUDE.md", "sub/AGENTS.md",
                             "sub/nested-ignored/CLAUDE.md", "excluded/CLAUDE.md", "global-ignored/CLAUDE.md",
                             "GEMINI.md", "kept/GEMINI.md", ".git/CLAUDE.md", ".git/hooks/AGENTS.md"}) {
        tree.write(path);
    }
    EXPECT_EQ(relative_paths(tree.root()), (std::vector<std::string>{"CLAUDE.md", "kept/GEMINI.md", "sub/AGENTS.md"}));
    // Scanning a folder inside the repository: the rules of the folders above still apply.
    tree.write("sub/private/deeper/GEMINI.md");
    // The rule "sub/private/" is written relative to the repository root. It has to be matched
    // against the path from there, not from the scanned folder, or private/CLAUDE.md would be
    // listed.
    EXPECT_EQ(relative_paths(tree / "sub"), (std::vector<std::string>{"AGENTS.md"}));
    // The configuration folder outlives this test; if the file stayed, repositories in later tests
    // would still have these global excludes.
    fs::remove(config_home_->root() / ".gitconfig");
}

// No repository is involved, yet .ignore files count, even one above the scanned folder. Deeper
// files win over higher ones, so sub/CLAUDE.md returns although "*.md" hides it from above.
TEST_F(ContextFiles, IgnoreFilesApplyEverywhere) {
    TempTree tree;
    tree.write(".ignore", "from-above/\n");  // above the scanned folder
    // "/anchored/" hides only proj/anchored, so x/anchored stays. "!GEMINI.md" brings back the one
    // at the top, but not the one in build, because an ignored folder is not entered at all.
    tree.write("proj/.ignore", "# comment\n/anchored/\n*.md\n!GEMINI.md\nbuild\n");
    tree.write("proj/sub/.ignore", "!CLAUDE.md\n");
    for (const char* path : {"proj/GEMINI.md", "proj/CLAUDE.md", "proj/anchored/GEMINI.md", "proj/x/anchored/GEMINI.md",
                             "proj/build/GEMINI.md", "proj/from-above/GEMINI.md", "proj/sub/CLAUDE.md"}) {
        tree.write(path);
    }
    EXPECT_EQ(relative_paths(tree / "proj"),
              (std::vector<std::string>{"GEMINI.md", "sub/CLAUDE.md", "x/anchored/GEMINI.md"}));
}

TEST_F(ContextFiles, ARepositoryBelowTheScannedFolderBringsItsRules) {
    TempTree tree;
    tree.git_init("inner");
    tree.write("inner/.gitignore", "build/\n");
    tree.write("inner/build/CLAUDE.md");
    tree.write("inner/src/CLAUDE.md");
    tree.write("loose/.gitignore", "build/\n");
    tree.write("loose/build/CLAUDE.md");
    EXPECT_EQ(relative_paths(tree.root()), (std::vector<std::string>{"inner/src/CLAUDE.md", "loose/build/CLAUDE.md"}));
}

// Goes through the command layer: arguments are read from JSON and the records come back as a JSON
// array.
TEST_F(ContextFiles, CommandRepliesWithTheRecords) {
    TempTree tree;
    tree.write("AGENTS.md", "be brief");
    static const shell::App app = shell::Builder().build(testing::test_context());
    shell::Invocation invocation;
    invocation.command = "scan_context_files";
    invocation.args = {{"cwd", tree.root().string()}};
    auto reply = commands::scan_context_files(commands::Call(app.handle(), invocation));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_EQ((*reply)[0]["content"], "be brief");

    invocation.args = {{"cwd", (tree / "nope").string()}};
    // An error from the scan reaches the caller with its text unchanged.
    EXPECT_EQ(commands::scan_context_files(commands::Call(app.handle(), invocation)).error(),
              "Directory does not exist: " + (tree / "nope").string());
    // A value of the wrong type is refused while the arguments are read, and the message names
    // both the argument and the command.
    invocation.args = {{"cwd", 7}};
    EXPECT_EQ(commands::scan_context_files(commands::Call(app.handle(), invocation)).error(),
              "invalid args `cwd` for command `scan_context_files`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace tessaroke
