#include "providers/common/line_pieces.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"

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
