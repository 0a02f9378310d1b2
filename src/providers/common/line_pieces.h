#pragma once
// A transcript's bytes handed on in pieces of whole lines, so that no transcript is ever held
// whole: only its longest line is.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/text.h"
#include "result.h"

namespace tessaroke::providers::common::line_pieces {

// A line longer than the bound, passed over without being held: where it stood, in the order of
// the lines around it.
struct SkippedLine {
    std::uint64_t bytes = 0;  // its bytes, with its line feed when it has one
    std::string_view first;   // its first bytes as held, up to kEdgeBytes (all of them past the bound)
    std::string_view last;    // its last bytes, line feed included (up to kEdgeBytes)
    bool complete = true;     // false: it is the tail, still without a line feed
};
inline constexpr std::size_t kEdgeBytes = 4096;

// The bytes of one piece read, as read_pieces reads them.
inline constexpr std::size_t kPieceBytes = 1 << 20;

struct Pieces {
    // Whole lines, each with its line feed, in order; many at once. False stops the reading
    // (the tail is not handed on then).
    std::function<Result<bool>(std::string_view lines)> lines;
    // What follows the last line feed (a line still being written), once at the end; may be empty.
    std::function<Result<void>(std::string_view tail)> tail;
    // A line past the bound, in its place among the lines; false stops the reading. Without it,
    // such a line is the error line_too_long_text() and the reading stops there.
    std::function<Result<bool>(const SkippedLine& line)> skipped = {};
    // The bytes the first read takes; each later one takes more, up to a whole piece. A reader
    // that looks at a file's first lines only asks for little, so it reads little.
    std::size_t first_read = kPieceBytes;
};

// The size of the read after one of `bytes`, growing towards `piece`.
inline std::size_t next_read(std::size_t bytes, std::size_t piece) { return bytes >= piece / 8 ? piece : bytes * 8; }

// A buffer kept by the thread between uses: a scan of file after file allocates (and the system
// faults in) its memory once instead of once a file. Nested uses each get their own buffer.
template <typename Buffer>
class Scratch {
public:
    Scratch() {
        auto& kept = spares();
        if (!kept.empty()) {
            buffer_ = std::move(kept.back());
            kept.pop_back();
        }
    }
    ~Scratch() {
        auto& kept = spares();
        if (kept.size() < kKept) {
            kept.push_back(std::move(buffer_));
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    Buffer& get() { return buffer_; }

private:
    static constexpr std::size_t kKept = 4;
    static std::vector<Buffer>& spares() {
        thread_local std::vector<Buffer> kept;
        return kept;
    }
    Buffer buffer_{};
};

struct PieceBuffer {
    std::unique_ptr<char[]> bytes;
    char* data() {
        if (!bytes) {
            bytes.reset(new char[kPieceBytes]);
        }
        return bytes.get();
    }
};

// Text held for a while (canonical text until it is written out, a line until its end is read),
// its room kept between files.
class ScratchText {
public:
    ScratchText() { scratch_.get().clear(); }
    ~ScratchText() {
        // Room for one unusually long line is not kept for every later file.
        if (scratch_.get().capacity() > kKeptBytes) {
            scratch_.get() = std::string();
        }
    }
    std::string& get() { return scratch_.get(); }

private:
    static constexpr std::size_t kKeptBytes = 16 << 20;
    Scratch<std::string> scratch_;
};

// Joins bytes read in any pieces into whole lines: a line longer than a piece is kept until it
// ends. One whose bytes before its line feed pass `max_line` is not held: it is skipped.
class LineJoiner {
public:
    explicit LineJoiner(const Pieces& pieces, std::size_t max_line = tessaroke::common::kMaxLineBytes)
        : pieces_(pieces), max_line_(max_line) {}

    // False once the reader was asked to stop. A piece is never longer than the bound.
    Result<bool> add(std::string_view bytes);
    // Hands on the tail, unless the reader was asked to stop.
    Result<void> finish();

private:
    Result<bool> check_carry();
    Result<bool> skip_until_line_feed(std::string_view& bytes);
    Result<bool> hand_on_skipped(bool complete);

    const Pieces& pieces_;
    std::size_t max_line_;
    // A line begun in one piece and not yet ended; its room kept by the thread from file to file,
    // as long lines come in most files of a kind.
    ScratchText carry_room_;
    std::string& carry_ = carry_room_.get();
    bool stopped_ = false;
    // While a line past the bound is passed over: its size so far and its two ends.
    bool skipping_ = false;
    std::uint64_t skipped_bytes_ = 0;
    std::string skipped_first_;
    std::string skipped_last_;
};

// Reads a plain file from `offset` to its end as it is now, handing each piece on. `fd` is an
// open regular file. Errors are the system's text, or the joiner's.
Result<void> read_pieces(const tessaroke::common::UniqueFd& fd, std::uint64_t offset, const Pieces& pieces);

}  // namespace tessaroke::providers::common::line_pieces
