/*
 * Pins down where a session's canonical transcript is filed under the home's .tessaroke/sessions
 * folder: provider, then project folder, then session id with .jsonl. The fixture builds working
 * folders inside a temporary home and asks for paths or writes through the sink, so expected
 * results are compared with real files on disk. Asking for a path is not a pure lookup: it creates
 * the project folder and clears stale temporaries there, which several tests rely on. Two tables
 * at the start and end cover the pure text functions, folder-name cleaning and reading a cwd out
 * of transcript content, without the fixture.
 */
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::common::canonical_path {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

// The rows fix the order of the steps: separators, spaces and reserved characters turn into one
// hyphen each, runs are not collapsed, hyphens at both ends are trimmed, and only then is a bare
// "." or ".." emptied. So "x  y" keeps two hyphens, "***" becomes "---" and then nothing, and
// "-.-" is trimmed to "." before it is dropped. Tabs and non-ASCII letters pass unchanged.
TEST(ProjectFolderName, Sanitising) {
    struct Case {
        const char* name;
        const char* folder;
    };
    const Case cases[] = {
        {"my app", "my-app"},
        {"a/b:c", "a-b-c"},
        {"--web--", "web"},
        {"x  y", "x--y"},
        {"A+B tools", "A+B-tools"},
        {"***", ""},
        {"..", ""},
        {".", ""},
        {"-.-", ""},  // a dot left once the hyphens go is empty too
        {"-..x-", "..x"},
        {R"(a\b*c?d"e<f>g|h)", "a-b-c-d-e-f-g-h"},
        {"tab\tstays", "tab\tstays"},
        {"Café Ünï", "Café-Ünï"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(project_folder_name(c.name), c.folder) << c.name;
    }
}

class CanonicalPath : public ::testing::Test {
protected:
    // A working folder whose package.json names the project.
    std::string project(const std::string& name) {
        // The counter gives each call its own folder, so two calls with one name yield different
        // working folders that share a project name. It also keeps the folder's own name, such as
        // "0", from being mistaken for the project's.
        const fs::path folder = home_.root() / "work" / std::to_string(count_++);
        // dump() quotes and escapes the name, so the manifest stays valid JSON whatever characters
        // a case uses.
        write_file(folder / "package.json", "{\"name\":" + nlohmann::json(name).dump() + "}");
        return folder.string();
    }
    // Spells the expected location out by hand, so that a change of layout in the tested code
    // shows up as a mismatch.
    fs::path provider_folder(const std::string& provider) const {
        return home_.root() / ".tessaroke" / "sessions" / provider;
    }

    TempHome home_;
    int count_ = 0;
};

TEST_F(CanonicalPath, FilesByProviderAndProject) {
    const auto path = get_canonical_path("claude-code", project("my app"), "abc");
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, provider_folder("claude-code") / "my-app" / "abc.jsonl");
    EXPECT_TRUE(fs::is_directory(path->parent_path()));
    EXPECT_FALSE(fs::exists(*path));  // the caller writes the file

    // This second call makes another working folder with the same manifest name; the equal path
    // shows that the project's name, not its location, decides the folder.
    const auto again = get_canonical_path("claude-code", project("my app"), "abc");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *path);
}

TEST_F(CanonicalPath, AProjectFolderThatIsALinkIsNotWrittenThrough) {
    const fs::path elsewhere = home_.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(provider_folder("codex"));
    // The link bears the very folder name the project gets, so a write that followed it would land
    // in elsewhere. The final emptiness check covers a leftover temporary as well as the
    // transcript.
    fs::create_directory_symlink(elsewhere, provider_folder("codex") / "linked");
    const auto written = canonical_sink::write_canonical_transcript("codex", project("linked"), "s1", "{}");
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("is a link"), std::string::npos) << written.error();
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// These names are cleaned to an empty string, so no project level is added and the file sits
// directly under the provider. This differs from a session with no usable cwd, which goes to
// "unknown-folder".
TEST_F(CanonicalPath, EmptyFolderNameStaysInTheProviderFolder) {
    for (const char* name : {"***", "..", "."}) {
        const auto path = get_canonical_path("codex", project(name), "s1");
        ASSERT_TRUE(path.has_value()) << path.error();
        EXPECT_EQ(*path, provider_folder("codex") / "s1.jsonl") << name;
    }
}

TEST_F(CanonicalPath, RefusalsTouchNothing) {
    struct Case {
        std::optional<std::string> cwd;
        std::string session_id;
        std::string error;
    };
    const std::string cwd = project("p");
    // The last id is built with an explicit length of 3 because its middle byte is NUL; without
    // the length the string would end at "a", which is a valid id.
    const Case cases[] = {
        {cwd, "a/b", "Invalid session id 'a/b': it must be a plain file name"},
        {cwd, "..", "Invalid session id '..': it must be a plain file name"},
        {cwd, ".", "Invalid session id '.': it must be a plain file name"},
        {cwd, "", "Invalid session id '': it must be a plain file name"},
        {cwd, std::string("a\0b", 3), std::string("Invalid session id 'a") + '\0' + "b': it must be a plain file name"},
    };
    for (const auto& c : cases) {
        const auto path = get_canonical_path("claude-code", c.cwd, c.session_id);
        ASSERT_FALSE(path.has_value()) << c.session_id;
        EXPECT_EQ(path.error(), c.error);
    }
    // Making the project wrote only under work, so the absent folder proves that the id is checked
    // before any directory is created.
    EXPECT_FALSE(fs::exists(home_.root() / ".tessaroke"));
}

// A session that names no usable folder is kept under a stand-in project: the provider's own
// name for it when it has one, else "unknown-folder".
TEST_F(CanonicalPath, SessionWithoutAKnownFolderIsFiledUnderAStandIn) {
    struct Case {
        std::optional<std::string> cwd;
        std::string fallback;
        std::string folder;
    };
    const Case cases[] = {
        {std::nullopt, "", "unknown-folder"},
        {"/", "", "unknown-folder"},
        {"", "", "unknown-folder"},
        {"..", "", "unknown-folder"},
        {std::nullopt, "gemini-1a2b3c4d", "gemini-1a2b3c4d"},
        {"/", "gemini-1a2b3c4d", "gemini-1a2b3c4d"},
        {std::nullopt, "..", "unknown-folder"},  // a stand-in that is no folder name is not used
        {std::nullopt, "///", "unknown-folder"},
    };
    for (const auto& c : cases) {
        const auto path = get_canonical_path("codex", c.cwd, "s1", c.fallback);
        ASSERT_TRUE(path.has_value()) << c.cwd.value_or("(none)") << ": " << path.error();
        EXPECT_EQ(*path, provider_folder("codex") / c.folder / "s1.jsonl") << c.cwd.value_or("(none)");
        EXPECT_TRUE(is_without_known_folder(c.folder == "unknown-folder" ? c.cwd : std::nullopt, *path));
    }
    EXPECT_FALSE(is_without_known_folder(project("known"), provider_folder("codex") / "known" / "s1.jsonl"));
}

// Once the session names its folder, the copy left under the stand-in goes, and only that one.
TEST_F(CanonicalPath, FallbackCopyIsRemovedOnceTheFolderIsKnown) {
    const fs::path stand_in = provider_folder("codex") / "unknown-folder" / "s1.jsonl";
    const fs::path other = provider_folder("codex") / "unknown-folder" / "s2.jsonl";
    write_file(stand_in, "old");
    write_file(other, "other");
    const auto kept = get_canonical_path("codex", project("found"), "s1");
    ASSERT_TRUE(kept.has_value());
    // Different contents let the later read tell that the kept file was neither replaced by the
    // old copy nor removed with it.
    write_file(*kept, "new");
    remove_fallback_copy("codex", "s1", stand_in);  // the kept file is the copy: nothing goes
    EXPECT_TRUE(fs::exists(stand_in));
    remove_fallback_copy("codex", "s1", *kept);
    EXPECT_FALSE(fs::exists(stand_in));
    EXPECT_EQ(testing::read_file(*kept), "new");
    EXPECT_TRUE(fs::exists(other));
    remove_fallback_copy("codex", "../s2", *kept);  // never a path out of the folder
    EXPECT_TRUE(fs::exists(other));
}

// History outlives its folders: a deleted worktree, a renamed project, another machine's path.
TEST_F(CanonicalPath, GoneWorkingFolderIsFiledUnderItsLastComponent) {
    struct Case {
        std::string cwd;
        std::string folder;
    };
    // Its folder on disk is named by the counter, so "named-by-manifest" can only come from
    // package.json. The missing paths have no manifest to read and fall back to the last
    // component, with a trailing slash ignored.
    const std::string existing = project("named by manifest");
    const Case cases[] = {
        {(home_.root() / "deleted" / "worktree-7").string(), "worktree-7"},
        {"/Users/someone/src/old app/", "old-app"},
        {(fs::path(existing) / "package.json").string(), "package.json"},  // a file, not a folder
        {existing, "named-by-manifest"},                                   // an existing folder: as before
    };
    for (const auto& c : cases) {
        const auto path = get_canonical_path("claude-code", c.cwd, "s1");
        ASSERT_TRUE(path.has_value()) << c.cwd << ": " << path.error();
        EXPECT_EQ(*path, provider_folder("claude-code") / c.folder / "s1.jsonl") << c.cwd;
    }
}

// A writer killed between writing and renaming leaves its temporary file; the next run that
// files a session there removes those of its own naming, and only those.
TEST_F(CanonicalPath, StaleTemporariesOfOwnNamingAreRemoved) {
    const std::string cwd = project("leftovers");
    const fs::path folder = provider_folder("codex") / "leftovers";
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    // A name is removed only if it has the leading dot, ".jsonl.tmp-" and a six-character ending,
    // and is old as well; ".s4.jsonl.tmp-abc" has three characters and stays.
    const Case cases[] = {
        {".s1.jsonl.tmp-Ab12Cd", true, true},
        {".other.jsonl.tmp-zzzzzz", true, true},
        {".s2.jsonl.tmp-Xy98Wv", false, false},  // written by this run: may be in flight
        {".notes.tmp-abcdef", true, false},      // not a transcript's temporary
        {"s3.jsonl.tmp-abcdef", true, false},    // not hidden: not our naming
        {".s4.jsonl.tmp-abc", true, false},
        {"s5.jsonl", true, false},
    };
    for (const auto& c : cases) {
        write_file(folder / c.name, "x");
        if (c.old) {
            // Backdating has to follow the write, which would otherwise set the time to now again.
            fs::last_write_time(folder / c.name, old_time);
        }
    }
    // Session s9 matches none of the names, so the clearing covers the whole project folder and
    // not just the files of the session being filed.
    ASSERT_TRUE(get_canonical_path("codex", cwd, "s9").has_value());
    for (const auto& c : cases) {
        EXPECT_EQ(!fs::exists(folder / c.name), c.removed) << c.name;
    }
}

TEST_F(CanonicalPath, SinkWritesTheWholeTranscriptInItsPlace) {
    const std::string cwd = project("sink app");
    const auto written = canonical_sink::write_canonical_transcript("gemini-code", cwd, "s9", "{\"a\":1}\n{\"b\":2}");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(written->path, provider_folder("gemini-code") / "sink-app" / "s9.jsonl");
    // Two objects of 7 bytes and one line feed make 15: the sink adds no final line feed.
    EXPECT_EQ(written->size, 15u);
    EXPECT_EQ(testing::read_file(written->path), "{\"a\":1}\n{\"b\":2}");

    const auto no_place = canonical_sink::write_canonical_transcript("gemini-code", std::nullopt, "s9", "x");
    ASSERT_TRUE(no_place.has_value()) << no_place.error();
    EXPECT_EQ(no_place->path, provider_folder("gemini-code") / "unknown-folder" / "s9.jsonl");
    // The same session id was just written under another project folder, and the first transcript
    // must be unchanged by it.
    EXPECT_EQ(testing::read_file(written->path), "{\"a\":1}\n{\"b\":2}");
}

TEST(ExtractCwd, FirstStringCwdOfTheFirstFiftyNonBlankLines) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> cwd;
    };
    std::string fifty_without;
    for (int i = 0; i < 50; ++i) {
        // Each round adds three lines, two of them blank, so the text has 150 lines but only 50
        // that count.
        fifty_without += "{\"n\":" + std::to_string(i) + "}\n\n  \n";  // blank lines do not count
    }
    // Cutting the text before the object numbered 49 leaves 49 counted lines, so the appended cwd
    // is the fiftieth and is found; after the full text it is the fifty-first and is not. An empty
    // cwd ends the search as a result of its own, distinct from finding none, whereas a number, a
    // snapshot or a line that does not parse is passed over.
    const Case cases[] = {
        {"SnapshotPassedOver",
         "{\"type\":\"file-history-snapshot\",\"cwd\":\"/snap\"}\n{\"type\":\"user\",\"cwd\":\"/real\"}", "/real"},
        {"NumberAndNonJsonPassedOver", "not json\n{\"cwd\":5}\r\n{\"cwd\":\"/w\"}\r\n", "/w"},
        {"EmptyTextIsAResult", "{\"cwd\":\"\"}\n{\"cwd\":\"/later\"}", ""},
        {"DuplicateKeysDoNotParse", "{\"cwd\":\"/a\",\"cwd\":\"/b\"}\n{\"cwd\":\"/c\"}", "/c"},
        {"FiftyOneIsTooLate", fifty_without + "{\"cwd\":\"/late\"}", std::nullopt},
        {"FiftiethCounts", fifty_without.substr(0, fifty_without.rfind("{\"n\":49}")) + "{\"cwd\":\"/fifty\"}", "/fifty"},
        {"LastLineWithoutLineFeed", "{\"a\":1}\n{\"cwd\":\"/end\"}", "/end"},
        {"Nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_cwd_from_canonical_content(c.content), c.cwd) << c.name;
    }
}

}  // namespace
}  // namespace tessaroke::providers::common::canonical_path
