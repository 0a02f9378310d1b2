/*
 * Cuts a file read block by block into runs of whole lines and hands them to the callbacks in file
 * order. read_pieces feeds each block to LineJoiner::add, which passes on the lines that end in it
 * and carries the unfinished rest to the next block. Once that rest passes the bound, the joiner
 * keeps only a count and the line's two ends until the line feed comes. finish is called once the
 * file is exhausted, but not after a callback has stopped the reading.
 */
#include "providers/common/line_pieces.h"

#include <algorithm>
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
    // The call takes the skipped line's bytes off the front of `bytes`, so what remains starts a
    // new line, or is empty when the line goes on.
    if (skipping_ && !TRY(skip_until_line_feed(bytes))) {
        return false;
    }
    if (bytes.empty()) {
        return !stopped_;
    }
    const std::size_t last = last_line_feed(bytes);
    if (last == std::string_view::npos) {
        carry_.append(bytes);
        return check_carry();
    }
    bool go_on = true;
    std::size_t from = 0;
    // With "ab" carried and "c", line feed, "d", line feed, "e" added, the first call gets "abc"
    // and the second "d", each with its line feed, and "e" is carried.
    if (!carry_.empty()) {
        // Only the line begun before is joined; the lines after it are handed on where they lie.
        from = bytes.find('\n') + 1;
        // The line feed is not counted, so a line of exactly max_line_ bytes is still handed on.
        if (carry_.size() + from - 1 > max_line_) {
            skipping_ = true;
            skipped_bytes_ = carry_.size();
            skipped_first_ = carry_.substr(0, kEdgeBytes);
            skipped_last_ = carry_.substr(carry_.size() - std::min(carry_.size(), kEdgeBytes));
            carry_ = std::string();
            std::string_view rest = bytes;
            if (!TRY(skip_until_line_feed(rest))) {
                return false;
            }
            // The carry is empty and the skipped line has ended, so this goes only one level deep.
            return add(rest);
        }
        carry_.append(bytes.substr(0, from));
        go_on = TRY(pieces_.lines(carry_));
        carry_.clear();
    }
    if (go_on && from < last + 1) {
        // These lines lie wholly inside one piece, which is never longer than the bound, so their
        // length needs no check.
        go_on = TRY(pieces_.lines(bytes.substr(from, last + 1 - from)));
    }
    carry_.append(bytes.substr(last + 1));
    stopped_ = !go_on;
    if (go_on) {
        go_on = TRY(check_carry());
    }
    return go_on;
}

Result<void> LineJoiner::finish() {
    if (stopped_) {
        return {};
    }
    // The file ended inside a skipped line. It is reported as incomplete, and the tail is then
    // empty because its bytes were not kept.
    if (skipping_) {
        skipping_ = false;
        if (!TRY(hand_on_skipped(false))) {
            return {};
        }
        return pieces_.tail({});
    }
    return pieces_.tail(carry_);
}

// A line is held only up to the bound; past it the line is passed over, not read into memory.
Result<bool> LineJoiner::check_carry() {
    if (carry_.size() <= max_line_) {
        return true;
    }
    if (!pieces_.skipped) {
        carry_ = std::string();
        stopped_ = true;
        return fail(tessaroke::common::line_too_long_text());
    }
    skipping_ = true;
    skipped_bytes_ = carry_.size();
    skipped_first_ = carry_.substr(0, kEdgeBytes);
    skipped_last_ = carry_.substr(carry_.size() - std::min(carry_.size(), kEdgeBytes));
    carry_ = std::string();
    return true;
}

// Drops the bytes of the line passed over up to its line feed, taken from the front of `bytes`.
Result<bool> LineJoiner::skip_until_line_feed(std::string_view& bytes) {
    const std::size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
    skipped_bytes_ += part.size();
    // Keeps a moving window of the last kEdgeBytes: with 4096 held and a part of 100, the oldest
    // 100 are dropped.
    if (part.size() >= kEdgeBytes) {
        skipped_last_.assign(part.substr(part.size() - kEdgeBytes));
    } else {
        skipped_last_.append(part);
        skipped_last_.erase(0, skipped_last_.size() - std::min(skipped_last_.size(), kEdgeBytes));
    }
    bytes.remove_prefix(part.size());
    if (end == std::string_view::npos) {
        return true;
    }
    skipping_ = false;
    return hand_on_skipped(true);
}

Result<bool> LineJoiner::hand_on_skipped(bool complete) {
    if (!pieces_.skipped) {
        stopped_ = true;
        return fail(tessaroke::common::line_too_long_text());
    }
    // The views point into this joiner's own strings, which are cleared right after, so the
    // callback must copy what it wants to keep.
    const bool go_on = TRY(pieces_.skipped(
        SkippedLine{.bytes = skipped_bytes_, .first = skipped_first_, .last = skipped_last_, .complete = complete}));
    skipped_first_.clear();
    skipped_last_.clear();
    skipped_bytes_ = 0;
    stopped_ = !go_on;
    return go_on;
}

Result<void> read_pieces(const tessaroke::common::UniqueFd& fd, std::uint64_t offset, const Pieces& pieces) {
    LineJoiner joiner(pieces);
    Scratch<PieceBuffer> scratch;
    tessaroke::common::PiecesShown shown(fd.get());
    // At least one byte is asked for, since an empty read would look like the end of the file. A
    // first read of 4096 is followed by 32768, 262144 and then whole pieces.
    std::size_t want = std::clamp<std::size_t>(pieces.first_read, 1, kPieceBytes);
    for (std::uint64_t at = offset;; want = next_read(want, kPieceBytes)) {
        const std::span<char> buffer(scratch.get().data(), want);
        const std::size_t n = TRY(tessaroke::common::described(tessaroke::common::pread(fd.get(), buffer, at)));
        if (n == 0) {
            shown.ended(at);
            break;
        }
        shown.add(at, std::string_view(buffer.data(), n));
        if (!TRY(joiner.add(std::string_view(buffer.data(), n)))) {
            return {};
        }
        at += n;
    }
    return joiner.finish();
}

}  // namespace tessaroke::providers::common::line_pieces
