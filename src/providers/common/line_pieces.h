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

// The bytes of one piece read, as read_pieces reads them.
inline constexpr std::size_t kPieceBytes = 1 << 20;
struct PieceBuffer {
    std::unique_ptr<char[]> bytes;
    char* data() {
        if (!bytes) {
            bytes.reset(new char[kPieceBytes]);
        }
        return bytes.get();
    }
};

// Canonical text held until it is written out, its room kept between files.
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

// Reads a plain file from `offset` to its end as it is now, handing each piece on. `fd` is an
// open regular file. Errors are the system's text, or the joiner's.
Result<void> read_pieces(const tessaroke::common::UniqueFd& fd, std::uint64_t offset, const Pieces& pieces);

}  // namespace tessaroke::providers::common::line_pieces
