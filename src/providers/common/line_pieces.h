#pragma once
// A transcript's bytes handed on in pieces of whole lines, so that no transcript is ever held
// whole: only its longest line is.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "result.h"

namespace tessaroke::providers::common::line_pieces {

struct Pieces {
    // Whole lines, each with its line feed, in order; many at once. False stops the reading
    // (the tail is not handed on then).
    std::function<Result<bool>(std::string_view lines)> lines;
    // What follows the last line feed (a line still being written), once at the end; may be empty.
    std::function<Result<void>(std::string_view tail)> tail;
};

// Joins bytes read in any pieces into whole lines: a line longer than a piece is kept until it
// ends, up to tessaroke::common::kMaxLineBytes (then the error line_too_long_text()).
class LineJoiner {
public:
    explicit LineJoiner(const Pieces& pieces) : pieces_(pieces) {}

    // False once the reader was asked to stop.
    Result<bool> add(std::string_view bytes);
    // Hands on the tail, unless the reader was asked to stop.
    Result<void> finish();

private:
    Result<bool> check_carry();

    const Pieces& pieces_;
    std::string carry_;
    bool stopped_ = false;
};

// Reads a plain file from `offset` to its end as it is now, handing each piece on. `fd` is an
// open regular file. Errors are the system's text, or the joiner's.
Result<void> read_pieces(const tessaroke::common::UniqueFd& fd, std::uint64_t offset, const Pieces& pieces);

}  // namespace tessaroke::providers::common::line_pieces
