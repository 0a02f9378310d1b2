// A source signature keeps the form rows were recorded with: a folder is signed as its files are
// one by one, and a row's digests leave out the marks and paths a signature carries.

#include "providers/common/source_signature.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/fd.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::common::source_signature {
namespace {

namespace fs = std::filesystem;

// A file's entry as rows recorded it: "{name}={dev}:{ino}:{size}:{mtime}:{ctime}" with the marks
// around what a copy changes and the path after it.
std::string entry_of(const std::string& name, const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return fmt::format("{}=\x1d{}:{}:\x1e{}:{}.{}:\x1d{}.{}\x1e\x02{}\x03 ", name, info.st_dev, info.st_ino, info.st_size,
                       info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec,
                       path.native());
}

bool is_json(std::string_view name) { return name.ends_with(".json"); }

TEST(SourceSignature, SignsAFolderAsItsTakenFilesOneByOneInNameOrder) {
    testing::TempHome home;
    const fs::path folder = home.root() / "msg";
    testing::write_file(folder / "b.json", "{\"b\":1}");
    testing::write_file(folder / "a.json", "{}");
    testing::write_file(folder / "notes.txt", "left out");
    testing::write_file(folder / "sub" / "c.json", "a folder's files are not its own");
    fs::create_symlink(folder / "a.json", folder / "link.json");
    const std::string marked = std::string("m\x1dk.json");
    testing::write_file(folder / marked, "[]");
    // The files' own times, nanoseconds and all, are what a rewrite in place moves.
    const std::string expected = "[" + entry_of("a.json", folder / "a.json") + entry_of("b.json", folder / "b.json") +
                                 entry_of("link.json", folder / "link.json") +
                                 entry_of("m?k.json", folder / marked) + "]";
    struct Case {
        const char* name;
        fs::path folder;
    };
    const std::vector<Case> cases{{"plain folder", folder}, {"folder with a trailing slash", folder / ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        const auto take = [](const fs::path& file) { return is_json(file.native()); };
        EXPECT_EQ(of_folder(c.folder, take, &names), expected);
        EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json", "link.json", marked}));
        const auto parent = tessaroke::common::open(home.root(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_TRUE(parent);
        EXPECT_EQ(of_folder_at(parent->get(), "msg", c.folder, take), expected);
        std::string appended = "head ";
        append_folder_at(appended, parent->get(), "msg", c.folder.native(), is_json);
        EXPECT_EQ(appended, "head " + expected);
    }
    EXPECT_EQ(of_folder(home.root() / "missing", {}), kNoFiles);
    std::string appended;
    append_folder_at(appended, AT_FDCWD, (home.root() / "missing").c_str(), "missing", is_json);
    EXPECT_EQ(appended, kNoFiles);
}

// The text a row's digests are taken of: marks dropped, paths dropped, and what a copy changes
// dropped too for the loose digest.
std::string digested(std::string_view source, bool with_identity) {
    std::string text;
    bool identity = false;
    bool path = false;
    for (const char c : source) {
        if (c == '\x1d' || c == '\x1e') {
            identity = c == '\x1d';
        } else if (c == '\x02' || c == '\x03') {
            path = c == '\x02';
        } else if (!path && (with_identity || !identity)) {
            text += c;
        }
    }
    return text;
}

TEST(SourceSignature, RecordsDigestsOfTheSignatureWithoutItsMarksAndPaths) {
    const std::string entry = "a.json=\x1d" "1:2:\x1e" "3:4.5:\x1d" "6.7\x1e\x02/x/a.json\x03 ";
    std::string many;
    while (many.size() < 200 * 1024) {
        many += entry;
    }
    struct Case {
        const char* name;
        std::string source;
    };
    const std::vector<Case> cases{
        {"no marks", "tree \"p\" \"/w\" - -"},
        {"one file", "[" + entry + "]"},
        {"ends inside a path", "x\x02/unfinished"},
        {"many files, past one buffer", "[" + many + "]"},
        {"one span longer than a buffer", std::string(150 * 1024, 'n') + "\x1d" "id\x1e" + std::string(70 * 1024, 'f')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recorded_form(c.source, "c"), fmt::format("2 {} {} c", tessaroke::common::sha256_hex(digested(c.source, true)),
                                                            tessaroke::common::sha256_hex(digested(c.source, false))));
    }
}

}  // namespace
}  // namespace tessaroke::providers::common::source_signature
