#pragma once
// A reading in pieces (line_pieces::Pieces) taken whole, and taken only up to its first lines.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "providers/common/line_pieces.h"
#include "result.h"

namespace tessaroke::testing {

struct PiecesRead {
    std::string text;            // the lines and the tail, joined; empty when the reading failed
    std::size_t first_lines = 0;  // the bytes of lines handed on first, to a reader that stopped there
};

// Runs `read` with the pieces it is handed (their first read set to `first_read`) twice.
inline PiecesRead read_in_pieces(const std::function<Result<void>(const providers::common::line_pieces::Pieces&)>& read,
                                 std::size_t first_read) {
    PiecesRead out;
    std::string tail;
    providers::common::line_pieces::Pieces pieces;
    pieces.first_read = first_read;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        out.text += lines;
        return true;
    };
    pieces.tail = [&](std::string_view rest) -> Result<void> {
        tail = rest;
        return {};
    };
    if (!read(pieces)) {
        return {};
    }
    out.text += tail;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        out.first_lines = lines.size();
        return false;
    };
    (void)read(pieces);
    return out;
}

// Lines of many lengths, some longer than a piece's first reads, to past `bytes`, as
// `line(body)` makes each from its body; then the unfinished last line `unfinished`.
inline std::string lines_of_many_lengths(std::size_t bytes, const std::function<std::string(const std::string&)>& line,
                                         std::string_view unfinished) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += line(std::string(1 + (i * 7919) % 70'000, static_cast<char>('a' + i % 26))) + '\n';
    }
    text += unfinished;
    return text;
}

}  // namespace tessaroke::testing
