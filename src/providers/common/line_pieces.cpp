#include "providers/common/line_pieces.h"

#include <cstring>
#include <vector>

#include "common/files.h"
#include "common/text.h"

namespace tessaroke::providers::common::line_pieces {
namespace {

constexpr std::size_t kChunk = 1 << 20;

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
    if (carry_.empty()) {
        go_on = TRY(pieces_.lines(bytes.substr(0, last + 1)));
    } else {
        carry_.append(bytes.substr(0, last + 1));
        go_on = TRY(pieces_.lines(carry_));
        carry_.clear();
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
    std::vector<char> buffer(kChunk);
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
