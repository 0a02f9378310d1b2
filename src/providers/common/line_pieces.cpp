#include "providers/common/line_pieces.h"

#include <cstring>
#include <span>

#include "common/files.h"
#include "common/text.h"

namespace tessaroke::providers::common::line_pieces {
namespace {

std::size_t last_line_feed(std::string_view bytes) {
    const void* found = bytes.empty() ? nullptr : ::memrchr(bytes.data(), '\n', bytes.size());
    return found == nullptr ? std::string_view::npos
                            : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
}

}  // namespace

Result<bool> LineJoiner::add(std::string_view bytes) {
    if (stopped_) {
        return false;
    }
    const std::size_t last = last_line_feed(bytes);
    if (last == std::string_view::npos) {
        carry_.append(bytes);
        return check_carry();
    }
    bool go_on = true;
    std::size_t from = 0;
    if (!carry_.empty()) {
        // Only the line begun before is joined; the lines after it are handed on where they lie.
        from = bytes.find('\n') + 1;
        carry_.append(bytes.substr(0, from));
        go_on = TRY(pieces_.lines(carry_));
        carry_.clear();
    }
    if (go_on && from < last + 1) {
        go_on = TRY(pieces_.lines(bytes.substr(from, last + 1 - from)));
    }
    carry_.append(bytes.substr(last + 1));
    stopped_ = !go_on;
    if (go_on) {
        TRY(check_carry());
    }
    return go_on;
}

Result<void> LineJoiner::finish() { return stopped_ ? Result<void>() : pieces_.tail(carry_); }

// A line is held only up to the bound; the rest of the file is refused, not read into memory.
Result<bool> LineJoiner::check_carry() {
    if (carry_.size() > tessaroke::common::kMaxLineBytes) {
        carry_ = std::string();
        stopped_ = true;
        return fail(tessaroke::common::line_too_long_text());
    }
    return true;
}

Result<void> read_pieces(const tessaroke::common::UniqueFd& fd, std::uint64_t offset, const Pieces& pieces) {
    LineJoiner joiner(pieces);
    Scratch<PieceBuffer> scratch;
    const std::span<char> buffer(scratch.get().data(), kPieceBytes);
    for (std::uint64_t at = offset;;) {
        const std::size_t n = TRY(tessaroke::common::described(tessaroke::common::pread(fd.get(), buffer, at)));
        if (n == 0) {
            break;
        }
        if (!TRY(joiner.add(std::string_view(buffer.data(), n)))) {
            return {};
        }
        at += n;
    }
    return joiner.finish();
}

}  // namespace tessaroke::providers::common::line_pieces
