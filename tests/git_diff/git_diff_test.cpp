/*
 * Builds small real repositories on disk with TempRepo, alters them, and compares the FileDiff
 * records from git_diff::get_commit_diff with exact expected text. A typical test commits, changes
 * the working folder, calls diff_of, then reads untracked records by index, since they come first,
 * and looks up tracked ones through find. Equal hashes compare that commit with the working
 * folder; two different hashes compare the commits, and the active flag then brings in uncommitted
 * work. The last tests call the content readers, the language lookup and the JSON conversion
 * directly.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include "git_diff/git_diff.h"
#include "support/temp_repo.h"

namespace tessaroke {
namespace {

namespace fs = std::filesystem;
using git_diff::FileDiff;
using testing::TempRepo;

// Hunk text is compared as whole strings, so the length of this rule has to match the produced
// header character for character.
const std::string kRule(67, '=');

// Builds the text expected at the start of a record's first hunk. An empty old path turns into
// /dev/null, which the tests expect for untracked files; files added or deleted between commits
// pass the same path on both sides. The tab before each line break belongs to the expected text.
std::string header(const std::string& old_path, const std::string& new_path) {
    return "Index: " + new_path + "\n" + kRule + "\n--- " + (old_path.empty() ? "/dev/null" : old_path) + "\t\n+++ " +
           new_path + "\t\n";
}

// Runs the diff without session times and unwraps the result. On failure it reports the error and
// returns an empty list, so callers check the size, or the pointer from find, before they use a
// record.
std::vector<FileDiff> diff_of(const fs::path& cwd, const std::string& first, const std::string& latest, bool active) {
    auto result = git_diff::get_commit_diff(cwd.string(), first, latest, active, std::nullopt, std::nullopt);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. The
    // error is streamed only when the check fails, so it isn't read from a successful result.
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(std::vector<FileDiff>{});
}

// The change type is part of the key because one path can have two records: a file replaced by a
// link shows up as "deleted" and as "added". The returned pointer refers into diffs, so the vector
// must outlive it, and nullptr means no match.
const FileDiff* find(const std::vector<FileDiff>& diffs, const std::string& new_path, const std::string& type) {
    for (const auto& diff : diffs) {
        if (diff.new_path == new_path && diff.change_type == type) {
            return &diff;
        }
    }
    return nullptr;
}

// Both ends are included: (1, 19, "l") gives "l1\n" up to "l19\n". Each line ends in a line break,
// so a caller that wants an unterminated last line appends it separately.
std::string numbered_lines(int from, int to, const std::string& prefix) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += prefix + std::to_string(i) + "\n";
    }
    return text;
}

TEST(GitDiff, UntrackedFilesComeFirstWithTheirOwnText) {
    TempRepo repo;
    repo.write("tracked.txt", "one\n");
    const std::string head = repo.commit({"tracked.txt"});
    repo.write("tracked.txt", "one\ntwo\n");
    // Mixes a CRLF break with an unterminated last line. The hunk is expected to show plain "+a"
    // and "+b" lines, each ending in a line feed, while new_content keeps the bytes as written.
    repo.write("crlf.txt", "a\r\nb");
    // An empty file has content, the empty string, and a hunk of zero lines. That differs from
    // latin1.txt, which has no content at all.
    repo.write("empty.txt", "");
    // A lone 0xE9 byte followed by a line feed is not valid UTF-8, so this record carries the file
    // header alone, with no text and no counted lines.
    repo.write("latin1.txt", "caf\xe9\n");
    // Nothing under newdir is tracked, yet the record must name the file itself and not stop at
    // the new folder.
    repo.write("newdir/deep/x.rs", "fn main() {}\n");

    const auto diffs = diff_of(repo.root(), head, head, false);
    // Fatal on purpose: the code below indexes diffs[0] to diffs[4], four untracked files and one
    // tracked change.
    ASSERT_EQ(diffs.size(), 5u);
    const struct {
        std::string path;
        std::string hunk;
        std::uint32_t additions;
        std::optional<std::string> content;
        std::optional<std::string> language;
    } expected[] = {
        {"crlf.txt", header("", "crlf.txt") + "@@ -0,0 +1,2 @@\n+a\n+b\n", 2, "a\r\nb", std::nullopt},
        {"empty.txt", header("", "empty.txt") + "@@ -0,0 +1,0 @@\n", 0, "", std::nullopt},
        {"latin1.txt", header("", "latin1.txt"), 0, std::nullopt, std::nullopt},
        {"newdir/deep/x.rs", header("", "newdir/deep/x.rs") + "@@ -0,0 +1,1 @@\n+fn main() {}\n", 1,
         "fn main() {}\n", "rust"},
    };
    // The rows stand in path order, and comparing by index checks that the records come in that
    // order too.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& want = expected[i];
        const auto& got = diffs[i];
        EXPECT_EQ(got.new_path, want.path);
        EXPECT_EQ(got.old_path, "") << want.path;
        EXPECT_EQ(got.change_type, "added") << want.path;
        ASSERT_EQ(got.hunks.size(), 1u) << want.path;
        EXPECT_EQ(got.hunks[0], want.hunk) << want.path;
        EXPECT_EQ(got.stats.additions, want.additions) << want.path;
        EXPECT_EQ(got.stats.deletions, 0u) << want.path;
        EXPECT_EQ(got.new_content, want.content) << want.path;
        EXPECT_EQ(got.old_content, std::nullopt) << want.path;
        EXPECT_EQ(got.language, want.language) << want.path;
    }
    // The tracked change follows the untracked files, printed as a patch.
    EXPECT_EQ(diffs[4].new_path, "tracked.txt");
    EXPECT_EQ(diffs[4].change_type, "modified");
    // Unlike the untracked hunks above, the tracked patch ends without a line break after its last
    // line.
    EXPECT_EQ(diffs[4].hunks[0], header("tracked.txt", "tracked.txt") + "@@ -1,1 +1,2 @@\n one\n+two");
    EXPECT_EQ(diffs[4].old_content, "one\n");
    EXPECT_EQ(diffs[4].new_content, "one\ntwo\n");
}

TEST(GitDiff, UntrackedFilesPastTheCountBoundAreCountedNotListed) {
    TempRepo repo;
    repo.write("tracked.txt", "one\n");
    const std::string head = repo.commit({"tracked.txt"});
    repo.write("tracked.txt", "two\n");
    const std::size_t extra = 3;
    // Four padded digits make name order equal number order, f0009 before f0010, as long as the
    // count stays within four digits. The check on the last listed name depends on this.
    for (std::size_t i = 0; i < git_diff::kMaxUntrackedFiles + extra; ++i) {
        repo.write(fmt::format("home/f{:04}.txt", i), "x\n");
    }

    const auto diffs = diff_of(repo.root(), head, head, true);
    // The bound applies to untracked records alone, so the one tracked change comes on top of it.
    ASSERT_EQ(diffs.size(), git_diff::kMaxUntrackedFiles + 1);
    // The tracked record sits at index kMaxUntrackedFiles, which makes the one before it the last
    // listed untracked file. That record carries the number of files left out, here 3.
    const FileDiff& last_untracked = diffs[git_diff::kMaxUntrackedFiles - 1];
    EXPECT_EQ(last_untracked.new_path, fmt::format("home/f{:04}.txt", git_diff::kMaxUntrackedFiles - 1));
    EXPECT_EQ(last_untracked.new_content, "x\n");
    EXPECT_EQ(last_untracked.omitted_untracked_files, extra);
    // Stops one short of the last listed record, the only one allowed a count above zero.
    for (std::size_t i = 0; i + 1 < git_diff::kMaxUntrackedFiles; ++i) {
        ASSERT_EQ(diffs[i].omitted_untracked_files, 0u) << diffs[i].new_path;
    }
    // The tracked change is never what the bound drops.
    EXPECT_EQ(diffs.back().new_path, "tracked.txt");
    EXPECT_EQ(diffs.back().new_content, "two\n");
    EXPECT_EQ(diffs.back().omitted_untracked_files, 0u);
}

TEST(GitDiff, UntrackedContentStaysWithinTheByteBound) {
    TempRepo repo;
    repo.write("tracked.txt", "one\n");
    const std::string head = repo.commit({"tracked.txt"});
    // Two files of three fifths of the bound each: the second no longer fits, a later small one does.
    const std::string big(git_diff::kMaxUntrackedContentBytes / 5 * 3 - 1, 'x');
    // Rows are in path order to match the records by index. The binary rows pass an explicit
    // length, because building a string from a plain literal would stop at its first zero byte.
    const struct {
        std::string path;
        std::string bytes;
        bool content;
        bool is_binary;
        bool omitted;
    } cases[] = {
        {"a-big.txt", big + "\n", true, false, false},
        {"b-big.txt", big + "\n", false, false, true},
        {"c-small.txt", "fits\n", true, false, false},
        {"d-nul.dat", std::string("GIF89a\0\0\x01\0", 10), false, true, false},  // valid UTF-8, still binary
        {"e-image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false, true, false},
    };
    for (const auto& c : cases) {
        repo.write(c.path, c.bytes);
    }

    const auto diffs = diff_of(repo.root(), head, head, true);
    // tracked.txt is unchanged since the commit and yields no record, so the count equals the
    // number of rows.
    ASSERT_EQ(diffs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& want = cases[i];
        const auto& got = diffs[i];
        ASSERT_EQ(got.new_path, want.path);
        EXPECT_EQ(got.new_content, want.content ? std::optional(want.bytes) : std::nullopt) << want.path;
        EXPECT_EQ(got.is_binary, want.is_binary) << want.path;
        // Tells a text left out for its size apart from a binary file: both lack new_content, but
        // only b-big.txt sets this flag.
        EXPECT_EQ(got.content_omitted, want.omitted) << want.path;
        if (!want.content) {  // no text to show: the file header alone, no lines counted
            EXPECT_EQ(got.hunks, std::vector<std::string>{header("", want.path)}) << want.path;
            EXPECT_EQ(got.stats.additions, 0u) << want.path;
        }
    }
}

TEST(GitDiff, SymbolicLinksAreShownAsLinksNeverFollowed) {
    // Lies outside the repository, and the process id in the name keeps test processes running at
    // the same time from sharing the folder.
    const auto secret_dir = fs::temp_directory_path() / fmt::format("tessaroke-secret-{}", ::getpid());
    fs::create_directories(secret_dir);
    const fs::path secret = secret_dir / "secret";
    const std::string secret_text = "api-key-that-must-stay-home";
    // The temporary stream closes at the end of this statement, so the text is on disk before any
    // diff runs.
    std::ofstream(secret) << secret_text << "\n";

    TempRepo repo;
    repo.write("tracked.txt", "plain\n");
    // The target is relative, and git stores a link as its target text. That is why old_content is
    // later expected to be the string "tracked.txt" and not "plain\n".
    fs::create_symlink("tracked.txt", repo.root() / "link.txt");
    const std::string first = repo.commit({"tracked.txt", "link.txt"});
    repo.write("other.txt", "x\n");
    // An unrelated file gives the second commit a hash of its own, so the loop below can also run
    // with two different commits.
    const std::string latest = repo.commit({"other.txt"});
    // A tracked file and a tracked link both turned towards the secret, and two new links.
    fs::remove(repo.root() / "tracked.txt");
    fs::create_symlink(secret, repo.root() / "tracked.txt");
    // Removing a link deletes the link and not its target, and it has to go first because
    // create_symlink fails on an existing path.
    fs::remove(repo.root() / "link.txt");
    fs::create_symlink(secret, repo.root() / "link.txt");
    fs::create_symlink(secret, repo.root() / "leak.txt");
    fs::create_symlink(secret_dir, repo.root() / "leakdir");

    // Runs the same checks with equal and with different hashes, as both must treat links alike.
    // The active flag is set in both rounds, so the second one sees the uncommitted links too.
    for (const auto& [name, latest_commit] : {std::pair{"equal commits", first}, std::pair{"two commits", latest}}) {
        const auto diffs = diff_of(repo.root(), first, latest_commit, true);
        // Searching the whole serialized result covers each field at once, hunks as well as
        // contents. The text holds only letters and hyphens, so JSON escaping can't hide a match.
        EXPECT_EQ(nlohmann::ordered_json(diffs).dump().find(secret_text), std::string::npos) << name;
        // tracked.txt changed from a file to a link and is therefore looked up as "added", while
        // link.txt was a link before and after and counts as "modified".
        for (const auto& [path, type, target] :
             {std::tuple{"leak.txt", "added", secret}, std::tuple{"leakdir", "added", secret_dir},
              std::tuple{"tracked.txt", "added", secret}, std::tuple{"link.txt", "modified", secret}}) {
            const FileDiff* record = find(diffs, path, type);
            ASSERT_NE(record, nullptr) << name << ": " << path;
            EXPECT_EQ(record->new_content, target.string()) << name << ": " << path;
            // The leading line break and plus sign tie the match to the start of an added line, so
            // the target must be shown as the link's new text.
            EXPECT_NE(record->hunks[0].find("\n+" + target.string()), std::string::npos) << name << ": " << path;
        }
        const FileDiff* link = find(diffs, "link.txt", "modified");
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->old_content, "tracked.txt") << name;
        // The file the link replaced is a deletion of its own, apart from the added link.
        const FileDiff* replaced = find(diffs, "tracked.txt", "deleted");
        ASSERT_NE(replaced, nullptr) << name;
        EXPECT_EQ(replaced->hunks[0], header("tracked.txt", "tracked.txt") + "@@ -1,1 +0,0 @@\n-plain") << name;
    }
    fs::remove_all(secret_dir);
}

TEST(GitDiff, CommittedChangesBetweenTwoCommits) {
    TempRepo repo;
    std::string body = numbered_lines(1, 19, "l") + "l20";  // the last line has no line break
    repo.write("f.txt", body);
    repo.write("gone.txt", "bye\n");
    repo.write("old.txt", "moved\n");
    const std::string first = repo.commit({"f.txt", "gone.txt", "old.txt"});

    std::string changed = body;
    // The searched text includes the line break so that a whole line matches, and the lengths 3
    // and 4 count it: "l2\n" has three characters, "l18\n" four.
    changed.replace(changed.find("l2\n"), 3, "L2\n");
    changed.replace(changed.find("l18\n"), 4, "L18\n");
    repo.write("f.txt", changed);
    repo.remove("gone.txt");
    repo.remove("old.txt");
    repo.write("new.txt", "moved\n");
    repo.write("win.txt", "x\r\ny\r\n");
    // Length 9 keeps the three zero bytes and the two bytes after them in the file.
    repo.write("img.bin", std::string("\x89PNG\0\0\0\x01\x02", 9));
    // Removed paths are passed along with the written ones, so that the commit records their
    // deletion.
    const std::string latest = repo.commit({"f.txt", "gone.txt", "old.txt", "new.txt", "win.txt", "img.bin"});
    // With two different commits and an inactive session, neither this file nor the edit of f.txt
    // below may reach the result.
    repo.write("untracked.txt", "not part of any commit\n");
    repo.write("f.txt", "uncommitted\n");

    const auto diffs = diff_of(repo.root(), first, latest, false);
    ASSERT_EQ(diffs.size(), 6u);  // no rename detection: old.txt and new.txt are two records

    const FileDiff* f = find(diffs, "f.txt", "modified");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->hunks[0], header("f.txt", "f.txt") +
                               "@@ -1,5 +1,5 @@\n l1\n-l2\n+L2\n l3\n l4\n l5\n"
                               "@@ -15,6 +15,6 @@\n l15\n l16\n l17\n-l18\n+L18\n l19\n l20");
    EXPECT_EQ(f->stats.additions, 2u);
    EXPECT_EQ(f->stats.deletions, 2u);
    EXPECT_EQ(f->old_content, body);
    EXPECT_EQ(f->new_content, changed);  // from the latest commit, not the working folder

    const FileDiff* gone = find(diffs, "gone.txt", "deleted");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->old_content, "bye\n");
    EXPECT_EQ(gone->new_content, std::nullopt);
    EXPECT_EQ(gone->hunks[0], header("gone.txt", "gone.txt") + "@@ -1,1 +0,0 @@\n-bye");
    ASSERT_NE(find(diffs, "old.txt", "deleted"), nullptr);
    const FileDiff* added = find(diffs, "new.txt", "added");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->old_content, std::nullopt);
    EXPECT_EQ(added->new_content, "moved\n");

    const FileDiff* win = find(diffs, "win.txt", "added");
    ASSERT_NE(win, nullptr);
    // Patches of tracked files keep the carriage returns that the hunks of untracked files drop.
    // Only the last line feed is cut, hence the ending "+y\r".
    EXPECT_EQ(win->hunks[0], header("win.txt", "win.txt") + "@@ -0,0 +1,2 @@\n+x\r\n+y\r");

    const FileDiff* image = find(diffs, "img.bin", "added");
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->is_binary);
    // A binary file added by a commit has the header alone, and its old side names the path itself
    // instead of /dev/null.
    EXPECT_EQ(image->hunks, std::vector<std::string>{header("img.bin", "img.bin")});
    EXPECT_EQ(image->stats.additions, 0u);
    EXPECT_EQ(image->new_content, std::nullopt);

    EXPECT_EQ(find(diffs, "untracked.txt", "added"), nullptr);
}

TEST(GitDiff, EqualHashesCompareTheFirstCommitWithTheWorkingFolder) {
    TempRepo repo;
    repo.write("a.txt", "one\n");
    const std::string head = repo.commit({"a.txt"});
    repo.write("a.txt", "one\nmore\n");
    repo.write("new.md", "# hi\n");

    // With equal hashes the flag must make no difference, so both results are taken from the same
    // state and compared hunk by hunk below.
    const auto inactive = diff_of(repo.root(), head, head, false);
    const auto active = diff_of(repo.root(), head, head, true);
    ASSERT_EQ(inactive.size(), 2u);
    EXPECT_EQ(inactive[0].new_path, "new.md");
    EXPECT_EQ(inactive[0].language, "markdown");
    EXPECT_EQ(inactive[1].new_path, "a.txt");
    EXPECT_EQ(inactive[1].new_content, "one\nmore\n");
    ASSERT_EQ(active.size(), inactive.size());
    for (std::size_t i = 0; i < active.size(); ++i) {
        EXPECT_EQ(active[i].hunks, inactive[i].hunks);
    }
}

TEST(GitDiff, ActiveSessionAddsTheWorkingFolderToTheCommits) {
    TempRepo repo;
    repo.write("a.txt", "1\n");
    repo.write("b.txt", "b\n");
    const std::string first = repo.commit({"a.txt", "b.txt"});
    repo.write("a.txt", "1\n2\n");
    const std::string latest = repo.commit({"a.txt"});
    repo.write("a.txt", "1\n2\n3\n");  // uncommitted, on top of the latest commit
    repo.write("b.txt", "b changed\n");
    repo.write("notes.txt", "draft\n");

    // The old side is the first commit and the new side the working folder, with the latest commit
    // in between not shown separately. For a.txt the committed "2" and the uncommitted "3"
    // therefore appear together in one hunk, "@@ -1,1 +1,3 @@".
    const auto diffs = diff_of(repo.root(), first, latest, true);
    ASSERT_EQ(diffs.size(), 3u);
    EXPECT_EQ(diffs[0].new_path, "notes.txt");
    EXPECT_EQ(diffs[0].new_content, "draft\n");
    const FileDiff* a = find(diffs, "a.txt", "modified");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->hunks[0], header("a.txt", "a.txt") + "@@ -1,1 +1,3 @@\n 1\n+2\n+3");
    EXPECT_EQ(a->old_content, "1\n");
    EXPECT_EQ(a->new_content, "1\n2\n3\n");
    // b.txt is the same in both commits, so its record can only come from the uncommitted edit.
    const FileDiff* b = find(diffs, "b.txt", "modified");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->new_content, "b changed\n");

    // Session times are accepted and change nothing.
    auto timed = git_diff::get_commit_diff(repo.root().string(), first, latest, true, 1, 2);
    ASSERT_TRUE(timed.has_value());
    ASSERT_EQ(timed->size(), diffs.size());
    for (std::size_t i = 0; i < diffs.size(); ++i) {
        EXPECT_EQ((*timed)[i].hunks, diffs[i].hunks);
    }
}

TEST(GitDiff, SubfolderWorkingFolderFindsItsRepositoryUpward) {
    TempRepo repo;
    repo.write("sub/code.py", "x = 1\n");
    const std::string head = repo.commit({"sub/code.py"});
    repo.write("sub/code.py", "x = 2\n");
    repo.write("top.txt", "at the top\n");

    // Starts below the top folder. top.txt lies outside "sub" and must still be listed, which
    // shows that the subfolder does not narrow the diff.
    const auto diffs = diff_of(repo.root() / "sub", head, head, false);
    ASSERT_EQ(diffs.size(), 2u);
    // Paths and contents are the repository's, read from its top folder.
    EXPECT_EQ(diffs[0].new_path, "top.txt");
    EXPECT_EQ(diffs[0].new_content, "at the top\n");
    EXPECT_EQ(diffs[1].new_path, "sub/code.py");
    EXPECT_EQ(diffs[1].language, "python");
    EXPECT_EQ(diffs[1].old_content, "x = 1\n");
    EXPECT_EQ(diffs[1].new_content, "x = 2\n");
}

TEST(GitDiff, FailuresNameTheirStep) {
    TempRepo repo;
    repo.write("a.txt", "1\n");
    const std::string head = repo.commit({"a.txt"});
    // The file system resolves this path to the repository's top folder, so the row using it gets
    // past opening and fails at the commit lookup.
    const fs::path outside = repo.root() / ".git" / "..";
    const std::string missing = (fs::temp_directory_path() / "tessaroke-no-such-folder").string();

    // Each row gets one step further before failing: opening, finding the first commit, finding
    // the latest, peeling. When both hashes are unknown, the first commit is the one reported.
    // "HEAD^{tree}" does resolve to an object, so the lookup succeeds, but a tree can't be peeled
    // to a commit.
    const struct {
        const char* name;
        std::string cwd;
        std::string first;
        std::string latest;
        std::string prefix;
    } cases[] = {
        {"no repository", missing, head, head, "Failed to open git repository at " + missing + ": "},
        {"unknown first", repo.root().string(), "0123abc", head, "Failed to find first commit 0123abc: "},
        {"unknown latest", repo.root().string(), head, "fedcba9876",
         "Failed to find latest commit fedcba9876: "},
        {"unknown both, equal", outside.string(), "nope", "nope", "Failed to find first commit nope: "},
        {"tree, not a commit", repo.root().string(), "HEAD^{tree}", head, "Failed to peel first commit: "},
    };
    for (const auto& c : cases) {
        auto result = git_diff::get_commit_diff(c.cwd, c.first, c.latest, false, std::nullopt, std::nullopt);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.name << ": " << result.error();
        EXPECT_GT(result.error().size(), c.prefix.size()) << c.name << ": the library's description follows";
    }
}

TEST(GitDiff, ContentReadersRefuseWhatIsNotText) {
    TempRepo repo;
    repo.write("dir/ok.txt", "fine\n");
    // The byte 0xFF never occurs in valid UTF-8, so both readers have to turn this file down, from
    // the tree and from the working folder.
    repo.write("bad.txt", "\xff\n");
    const std::string head = repo.commit({"dir/ok.txt", "bad.txt"});
    ASSERT_EQ(::mkfifo((repo.root() / "pipe").c_str(), 0600), 0);

    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, repo.root().c_str()), 0);
    const git::Repository opened(raw);
    git_object* object = nullptr;
    ASSERT_EQ(git_revparse_single(&object, opened.get(), "HEAD^{tree}"), 0);
    const git::Object tree_object(object);
    // The cast is valid because "HEAD^{tree}" resolves to a tree object. The pointer refers to the
    // object held by tree_object and must not be used beyond it.
    const auto* tree = reinterpret_cast<const git_tree*>(tree_object.get());

    EXPECT_EQ(git_diff::get_file_content_from_tree(opened.get(), tree, "dir/ok.txt"), "fine\n");
    EXPECT_EQ(git_diff::get_file_content_from_tree(opened.get(), tree, "bad.txt").error(),
              "File content is not valid UTF-8");
    // "dir" exists in the tree but names a folder, so the error differs from that of a missing
    // entry.
    EXPECT_EQ(git_diff::get_file_content_from_tree(opened.get(), tree, "dir").error(), "Object is not a blob");
    EXPECT_TRUE(git_diff::get_file_content_from_tree(opened.get(), tree, "nope").error().starts_with(
        "File not found in tree: "));

    const std::string workdir = repo.root().string();
    EXPECT_EQ(git_diff::get_file_content_from_workdir(workdir, "dir/ok.txt"), "fine\n");
    // Makes linked/ok.txt lead to the same readable file as dir/ok.txt. That path, the one with
    // ".." and the absolute one are thus refused for their form, not because the file is missing.
    fs::create_directory_symlink("dir", repo.root() / "linked");
    // A FIFO is refused at once instead of waiting for a writer; a path that leaves the working
    // folder, or goes through a linked folder, is refused before anything is opened.
    for (const std::string& path : {std::string("bad.txt"), std::string("missing.txt"), std::string("dir"),
                                    std::string("pipe"), std::string("linked/ok.txt"), std::string("dir/../dir/ok.txt"),
                                    (repo.root() / "dir" / "ok.txt").string()}) {
        auto content = git_diff::get_file_content_from_workdir(workdir, path);
        ASSERT_FALSE(content.has_value()) << path;
        EXPECT_TRUE(content.error().starts_with("Failed to read file from working directory: ")) << content.error();
    }
    (void)head;
}

TEST(GitDiff, DetectsLanguageFromTheLastExtension) {
    // Only the text after the last dot of the file name counts, and case matters: archive.tar.gz
    // is looked up by "gz" and LIB.RS finds nothing. A leading dot starts no extension, so .bashrc
    // has none while .hidden.py is python, and dots in folder names are ignored. An extension that
    // isn't valid UTF-8 gives no language.
    const struct {
        const char* path;
        std::optional<std::string> language;
    } cases[] = {
        {"src/main.rs", "rust"},    {"a.ts", "typescript"},  {"a.tsx", "typescript"}, {"a.js", "javascript"},
        {"a.jsx", "javascript"},    {"a.py", "python"},      {"a.go", "go"},          {"a.c", "c"},
        {"a.h", "cpp"},             {"a.cc", "cpp"},         {"a.cpp", "cpp"},        {"a.cxx", "cpp"},
        {"a.hpp", "cpp"},           {"a.rb", "ruby"},        {"a.cs", "csharp"},      {"a.kt", "kotlin"},
        {"a.sh", "bash"},           {"a.bash", "bash"},      {"README.md", "markdown"}, {"a.php", "php"},
        {"a.sql", "sql"},           {"a.css", "css"},        {"a.yml", "yaml"},       {"a.yaml", "yaml"},
        {"a.xml", "xml"},           {"A.java", "java"},      {"a.html", "html"},      {"a.scss", "scss"},
        {"a.sass", "scss"},         {"package.json", "json"}, {"Cargo.toml", "toml"}, {"a.swift", "swift"},
        {"dir.rs/.hidden.py", "python"},
        {"Makefile", std::nullopt}, {".bashrc", std::nullopt}, {"LIB.RS", std::nullopt}, {"name.", std::nullopt},
        {"archive.tar.gz", std::nullopt}, {"dir.rs/Makefile", std::nullopt}, {"", std::nullopt},
        {"a.\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(git_diff::detect_language(c.path), c.language) << c.path;
    }
}

TEST(GitDiff, WritesEveryKeyInOrder) {
    // Fields not set here keep their defaults, and the expected text shows that they are still
    // written: an empty old_path, false flags, and null for the missing old_content.
    FileDiff diff;
    diff.new_path = "x.go";
    diff.change_type = "added";
    diff.language = "go";
    diff.hunks = {"text"};
    diff.stats = {3, 1};
    diff.new_content = "package x\n";
    diff.omitted_untracked_files = 7;
    // ordered_json keeps keys in the order they were inserted, whereas the default json type would
    // sort them by name and hide a change of order.
    const nlohmann::ordered_json json = diff;
    EXPECT_EQ(json.dump(), R"({"old_path":"","new_path":"x.go","change_type":"added","language":"go",)"
                           R"("hunks":["text"],"stats":{"additions":3,"deletions":1},"is_binary":false,)"
                           R"("old_content":null,"new_content":"package x\n","content_omitted":false,)"
                           R"("omitted_untracked_files":7})");
}

}  // namespace
}  // namespace tessaroke
