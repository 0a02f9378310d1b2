#include "providers/common/line_pieces.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/text.h"
#include "support/files.h"
#include "support/pieces_read.h"
#include "support/temp_home.h"

namespace tessaroke::providers::common::line_pieces {
namespace {

// Whatever the sizes the bytes arrive in, the lines handed on are whole, in order, and with the
// tail they are the text again.
TEST(LinePieces, LinesAreWholeWhateverThePiecesTheBytesComeIn) {
    const std::vector<std::string> texts{"", "a", "a\n", "a\nbb\n\nccc", "\n\n", "long line " + std::string(50, 'x') + "\nz\n"};
    for (const auto& text : texts) {
        for (std::size_t size = 1; size <= text.size() + 1; ++size) {
            SCOPED_TRACE("\"" + text + "\" in pieces of " + std::to_string(size));
            std::string joined;
            std::string tail;
            int tails = 0;
            Pieces pieces;
            pieces.lines = [&](std::string_view lines) -> Result<bool> {
                EXPECT_TRUE(!lines.empty() && lines.back() == '\n');
                joined += lines;
                return true;
            };
            pieces.tail = [&](std::string_view rest) -> Result<void> {
                tail = rest;
                ++tails;
                return {};
            };
            LineJoiner joiner(pieces);
            for (std::size_t at = 0; at < text.size(); at += size) {
                ASSERT_TRUE(joiner.add(std::string_view(text).substr(at, size)).value());
            }
            ASSERT_TRUE(joiner.finish().has_value());
            EXPECT_EQ(joined + tail, text);
            EXPECT_EQ(tail, text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
            EXPECT_EQ(tails, 1);
        }
    }
}

// A file read from a small first read up to whole pieces gives the same lines and tail as one
// read in whole pieces, and a reader that stops after the first lines has read only the first
// read's bytes.
TEST(LinePieces, AFileReadFromASmallFirstReadGivesTheSameLines) {
    const std::string text =
        testing::lines_of_many_lengths(3 * kPieceBytes, [](const std::string& body) { return body; }, "unfinished");
    const testing::TempHome home;
    const auto path = home.root() / "lines.jsonl";
    testing::write_file(path, text);
    const auto opened = tessaroke::common::open_regular_file(path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    for (const std::size_t first_read : {std::size_t{1}, std::size_t{4096}, std::size_t{16 * 1024}, kPieceBytes}) {
        SCOPED_TRACE("first read of " + std::to_string(first_read));
        const auto read = testing::read_in_pieces(
            [&](const Pieces& pieces) { return read_pieces(opened->fd, 0, pieces); }, first_read);
        EXPECT_TRUE(read.text == text);
        EXPECT_GT(read.first_lines, 0U);
        EXPECT_LE(read.first_lines, std::max(first_read, text.find('\n') + 1));
    }
}

// A line past the bound is handed on as skipped, in its place and with its size and ends, in
// whatever pieces it arrives; the lines around it are whole, and nothing past the bound is held.
TEST(LinePieces, ALinePastTheBoundIsSkippedInItsPlace) {
    constexpr std::size_t kBound = 8;
    const std::string long_line(kEdgeBytes + 20, 'x');
    const struct {
        const char* name;
        std::string text;
        std::string seen;  // lines as handed on, "<skipped N>" for each line passed over, "|" then the tail
    } cases[] = {
        {"at the bound is kept", "12345678\nb\n", "12345678\nb\n|"},
        {"one past the bound", "123456789\nb\n", "<skipped 10>b\n|"},
        {"a carriage return counts", "1234567\r\r\nb", "<skipped 10>|b"},
        {"between lines", "a\n" + long_line + "\nb\nc", "a\n<skipped " + std::to_string(long_line.size() + 1) + ">b\n|c"},
        {"two in a row", "123456789\n123456789\n", "<skipped 10><skipped 10>|"},
        {"as the tail", "a\n123456789", "a\n<tail skipped 9>|"},
    };
    for (const auto& c : cases) {
        for (const std::size_t size : {std::size_t{1}, std::size_t{3}, kBound}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(size));
            std::string seen;
            Pieces pieces;
            pieces.lines = [&](std::string_view lines) -> Result<bool> {
                seen += lines;
                return true;
            };
            pieces.tail = [&](std::string_view rest) -> Result<void> {
                seen += "|" + std::string(rest);
                return {};
            };
            pieces.skipped = [&](const SkippedLine& line) -> Result<bool> {
                const std::string_view all = c.text;
                const std::size_t at = all.find(line.first);
                EXPECT_NE(at, std::string_view::npos);
                // Its start as it was held (a real line past the bound holds far more than kEdgeBytes).
                EXPECT_TRUE(all.substr(at, line.bytes).starts_with(line.first));
                EXPECT_FALSE(line.first.empty());
                EXPECT_EQ(line.last, all.substr(at + line.bytes - line.last.size(), line.last.size()));
                EXPECT_EQ(line.last.size(), std::min<std::size_t>(kEdgeBytes, line.bytes));
                seen += (line.complete ? "<skipped " : "<tail skipped ") + std::to_string(line.bytes) + ">";
                return true;
            };
            LineJoiner joiner(pieces, kBound);
            for (std::size_t at = 0; at < c.text.size(); at += size) {
                ASSERT_TRUE(joiner.add(std::string_view(c.text).substr(at, size)).value());
            }
            ASSERT_TRUE(joiner.finish().has_value());
            EXPECT_EQ(seen, c.seen);
        }
    }
}

// Without a reader of skipped lines, the first one ends the reading with the bound named.
TEST(LinePieces, ALinePastTheBoundIsAnErrorForAReaderThatTakesNoneSkipped) {
    Pieces pieces;
    std::string seen;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        seen += lines;
        return true;
    };
    pieces.tail = [&](std::string_view) -> Result<void> { return {}; };
    LineJoiner joiner(pieces, 4);
    ASSERT_TRUE(joiner.add("ab\ncd").value());
    const auto added = joiner.add("efg\nh");
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), tessaroke::common::line_too_long_text());
    EXPECT_EQ(seen, "ab\n");
}

TEST(LinePieces, StoppingEndsTheReadingWithoutTheTail) {
    int calls = 0;
    bool tail = false;
    Pieces pieces;
    pieces.lines = [&](std::string_view) -> Result<bool> { return ++calls < 1; };
    pieces.tail = [&](std::string_view) -> Result<void> {
        tail = true;
        return {};
    };
    LineJoiner joiner(pieces);
    ASSERT_TRUE(joiner.add("a").has_value());
    EXPECT_FALSE(joiner.add("\nb\nc").value());
    EXPECT_FALSE(joiner.add("d\n").value());
    ASSERT_TRUE(joiner.finish().has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(tail);
}

}  // namespace
}  // namespace tessaroke::providers::common::line_pieces
