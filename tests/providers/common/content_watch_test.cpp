// A conversion's reads tell a row what its source held: a file read whole, or in pieces that
// cover it from its start to its signed size in order, gives its content's digest; any other
// reading gives none.

#include "providers/common/source_signature.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/files.h"
#include "providers/common/line_pieces.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::common::source_signature {
namespace {

using tessaroke::common::OpenedFile;
using tessaroke::common::PiecesShown;

constexpr std::string_view kText = "first line\nsecond line\nthird, unfinished";

// Reads the lines from `offset`, in reads growing from `first_read`, stopping after `lines`
// handed-on runs of lines when it is not zero.
void read_lines(const OpenedFile& file, std::uint64_t offset, std::size_t first_read, int lines = 0) {
    line_pieces::Pieces pieces;
    pieces.first_read = first_read;
    int seen = 0;
    pieces.lines = [&](std::string_view) -> Result<bool> { return lines == 0 || ++seen < lines; };
    pieces.tail = [](std::string_view) -> Result<void> { return {}; };
    ASSERT_TRUE(line_pieces::read_pieces(file.fd, offset, pieces).has_value());
}

// Shows the pieces of kText named by their (offset, size), then the end at `end`.
void show(const OpenedFile& file, const std::vector<std::pair<std::size_t, std::size_t>>& shown, std::size_t end) {
    PiecesShown pieces(file.fd.get());
    for (const auto& [offset, size] : shown) {
        pieces.add(offset, kText.substr(offset, size));
    }
    pieces.ended(end);
}

TEST(ContentWatch, KnowsAFileReadInPiecesOnlyWhenThePiecesCoverItInOrder) {
    struct Case {
        const char* name;
        std::function<void(const OpenedFile&)> read;
        bool known;
    };
    const std::size_t size = kText.size();
    const std::vector<Case> cases{
        {"read whole", [](const OpenedFile& file) { ASSERT_TRUE(tessaroke::common::read_opened_file(file)); }, true},
        {"read in one piece", [](const OpenedFile& file) { read_lines(file, 0, line_pieces::kPieceBytes); }, true},
        {"read in small pieces", [](const OpenedFile& file) { read_lines(file, 0, 1); }, true},
        {"read from past its start", [](const OpenedFile& file) { read_lines(file, 1, 1); }, false},
        {"read up to its first lines", [](const OpenedFile& file) { read_lines(file, 0, 1, 1); }, false},
        {"pieces shown in order", [&](const OpenedFile& file) { show(file, {{0, 5}, {5, size - 5}}, size); }, true},
        {"a gap between pieces", [&](const OpenedFile& file) { show(file, {{0, 5}, {6, size - 6}}, size); }, false},
        {"a piece read again", [&](const OpenedFile& file) { show(file, {{0, 5}, {0, size}}, size); }, false},
        {"pieces out of order", [&](const OpenedFile& file) { show(file, {{5, size - 5}, {0, 5}}, size); }, false},
        {"the end found early", [&](const OpenedFile& file) { show(file, {{0, 5}}, 5); }, false},
        {"no end found", [&](const OpenedFile& file) { show(file, {{0, size}}, size + 1); }, false},
        {"bytes past its signed size",
         [&](const OpenedFile& file) {
             PiecesShown pieces(file.fd.get());
             pieces.add(0, kText);
             pieces.add(size, "grown");
             pieces.ended(size + 5);
         },
         false},
    };
    const testing::TempHome home;
    const auto path = home.root() / "source.jsonl";
    testing::write_file(path, std::string(kText));
    const std::string source = of_file(path);
    std::string whole;
    {
        const ContentWatch watch(source);
        ASSERT_TRUE(tessaroke::common::read_regular_file(path));
        whole = watch.digest();
    }
    ASSERT_NE(whole, "-");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = tessaroke::common::open_regular_file(path);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        const ContentWatch watch(source);
        c.read(*opened);
        EXPECT_EQ(watch.digest(), c.known ? whole : "-");
    }
}

// A file that is not the one signed (another one with the same bytes) tells nothing of it.
TEST(ContentWatch, TakesNothingFromAnotherFileReadInPieces) {
    const testing::TempHome home;
    const auto signed_path = home.root() / "source.jsonl";
    const auto other_path = home.root() / "other.jsonl";
    testing::write_file(signed_path, std::string(kText));
    testing::write_file(other_path, std::string(kText));
    const ContentWatch watch(of_file(signed_path));
    const auto other = tessaroke::common::open_regular_file(other_path);
    ASSERT_TRUE(other.has_value()) << other.error();
    read_lines(*other, 0, 1);
    EXPECT_EQ(watch.digest(), "-");
}

// Each signed file of a folder takes the content it was read with, whatever the order of the
// reads; a name linked to another file's content takes it when either is read.
TEST(ContentWatch, FilesOfAFolderTakeTheirOwnContentInAnyOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> read;  // names under records/, in read order
        bool known;
    };
    const Case cases[] = {
        {"all in order", {"a.json", "b.json", "c.json", "d.json"}, true},
        {"all in another order", {"d.json", "c.json", "b.json", "a.json"}, true},
        {"one linked name for both", {"c.json", "a.json", "b.json"}, true},
        {"one left unread", {"a.json", "c.json", "d.json"}, false},
    };
    std::string in_order;
    for (const auto& c : cases) {
        const testing::TempHome home;
        const auto records = home.root() / "records";
        testing::write_file(records / "a.json", "{\"a\":1}");
        testing::write_file(records / "b.json", "{\"b\":2}");
        testing::write_file(records / "c.json", "{\"c\":3}");
        std::filesystem::create_hard_link(records / "c.json", records / "d.json");
        const ContentWatch watch(of_folder(records));
        for (const auto& name : c.read) {
            ASSERT_TRUE(tessaroke::common::read_regular_file(records / name).has_value()) << c.name;
        }
        const std::string digest = watch.digest();
        EXPECT_EQ(digest != "-", c.known) << c.name;
        if (in_order.empty()) {
            in_order = digest;
        } else if (c.known) {
            EXPECT_EQ(digest, in_order) << c.name;
        }
    }
}

// Files of a folder opened by its name are signed with their paths now, so a restored copy's
// content can be checked; the paths reach no digest, so a row recorded when they were signed
// without them still matches.
TEST(ContentWatch, PathsOfAFolderSignedByNameReachNoDigest) {
    const testing::TempHome home;
    testing::write_file(home.root() / "records/a.json", "{}");
    const auto base = tessaroke::common::open(home.root(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(base.has_value());
    const std::string with_paths = of_folder_at(base->get(), "records", home.root() / "records");
    std::string without_paths;
    for (bool in_path = false; const char c : with_paths) {
        if (c == '\x02' || c == '\x03') {
            in_path = c == '\x02';
        } else if (!in_path) {
            without_paths += c;
        }
    }
    ASSERT_NE(with_paths, without_paths);
    EXPECT_EQ(recorded_form(with_paths), recorded_form(without_paths));
}

}  // namespace
}  // namespace tessaroke::providers::common::source_signature
