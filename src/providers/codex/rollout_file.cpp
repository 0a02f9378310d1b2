/*
 * Feeds a rollout's bytes to a caller's line callbacks in pieces, and decides which paths count as
 * rollouts. read_pieces hands a plain file to the shared reader; a compressed one goes through
 * read_compressed, whose decoded bytes pass through a LineJoiner to the same callbacks. A caller
 * that stops early ends the decoding with success, not with an error. The decoder and its buffers
 * outlive a single read, so each read has to reset the stream before using it.
 */
#include "providers/codex/rollout_file.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <span>

#include <fmt/format.h>
#include <zstd.h>

#include "common/fd.h"
#include "common/files.h"
#include "providers/common/line_pieces.h"
#include "providers/common/path_filter.h"

namespace tessaroke::providers::codex::rollout_file {
namespace {

namespace line_pieces = providers::common::line_pieces;
using line_pieces::LineJoiner;

struct StreamFree {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

Result<void> read_compressed(const tessaroke::common::UniqueFd& fd, std::size_t first_read, LineJoiner& joiner) {
    // The decoder and its buffers are kept by the thread from one rollout to the next.
    line_pieces::Scratch<std::unique_ptr<ZSTD_DStream, StreamFree>> kept_stream;
    auto& stream = kept_stream.get();
    if (!stream) {
        stream.reset(ZSTD_createDStream());
    }
    if (!stream) {
        return fail("zstd: out of memory");
    }
    // A kept decoder may have been left in the middle of a frame by a read that stopped early or
    // failed; without this reset its old state would run into the new file.
    ZSTD_initDStream(stream.get());
    line_pieces::Scratch<line_pieces::PieceBuffer> in_scratch, out_scratch;
    const std::span<char> in_buffer(in_scratch.get().data(), line_pieces::kPieceBytes);
    const std::span<char> out_buffer(out_scratch.get().data(), line_pieces::kPieceBytes);
    std::size_t last_result = 0;
    // Both grow from the first read's size, so that a look at the first lines decodes little.
    std::size_t out_size = std::clamp<std::size_t>(first_read, 1, line_pieces::kPieceBytes);
    std::size_t in_size = out_size;
    // One decoding step; whether the output buffer was filled, or nothing once reading stops.
    const auto step = [&](ZSTD_inBuffer& in) -> Result<std::optional<bool>> {
        ZSTD_outBuffer out{out_buffer.data(), out_size, 0};
        out_size = line_pieces::next_read(out_size, out_buffer.size());
        // Zero means a frame is fully decoded and handed out; a positive value means zstd still
        // expects input or has output to give. The code after the read loop depends on the latest
        // value.
        last_result = ZSTD_decompressStream(stream.get(), &out, &in);
        if (ZSTD_isError(last_result)) {
            return fail(std::string("zstd: ") + ZSTD_getErrorName(last_result));
        }
        if (!TRY(joiner.add(std::string_view(out_buffer.data(), out.pos)))) {
            return std::nullopt;
        }
        // A full buffer can hide more output waiting in the decoder, while a partly filled one
        // shows that this input has given all it can.
        return out.pos == out.size;
    };
    tessaroke::common::PiecesShown shown(fd.get());
    for (std::uint64_t at = 0;;) {
        const std::size_t n =
            TRY(tessaroke::common::described(tessaroke::common::pread(fd.get(), in_buffer.first(in_size), at)));
        if (n == 0) {
            shown.ended(at);
            break;
        }
        shown.add(at, std::string_view(in_buffer.data(), n));
        in_size = line_pieces::next_read(in_size, in_buffer.size());
        at += n;
        ZSTD_inBuffer in{in_buffer.data(), n, 0};
        while (in.pos < in.size) {
            // This tests the optional, not the bool inside it: a partly filled buffer goes on, and
            // only a caller that wants no more ends the read.
            if (!TRY(step(in))) {
                return {};
            }
        }
    }
    // Output still held inside the decoder once the input is used up (0: the frame ended).
    for (ZSTD_inBuffer none{nullptr, 0, 0}; last_result != 0;) {
        const auto filled = TRY(step(none));
        if (!filled) {
            return {};
        }
        if (!*filled) {
            break;
        }
    }
    // With no input left and room to spare in the output, a nonzero result means the frame is
    // incomplete. A file of no bytes passes, since last_result is still 0.
    if (last_result != 0) {
        return fail("zstd: the compressed file is cut short");
    }
    return {};
}

}  // namespace

bool is_compressed(const std::filesystem::path& path) {
    return providers::common::path_filter::name_has_affixes(path, "", ".jsonl.zst");
}

std::filesystem::path plain_name(const std::filesystem::path& path) {
    return is_compressed(path) ? path.parent_path() / path.stem() : path;
}

bool is_rollout(const std::filesystem::path& path) {
    if (providers::common::path_filter::has_extension(path, "jsonl")) {
        return true;
    }
    if (!is_compressed(path)) {
        return false;
    }
    std::error_code error;
    // The plain twin wins, so a rollout present in both forms is listed once. A failed existence
    // check also answers no.
    return !std::filesystem::exists(plain_name(path), error) && !error;
}

Result<void> read_pieces(const tessaroke::common::UniqueFd& fd, bool compressed, std::uint64_t offset,
                         const Pieces& pieces) {
    if (!compressed) {
        return providers::common::line_pieces::read_pieces(fd, offset, pieces);
    }
    LineJoiner joiner(pieces);
    TRY(read_compressed(fd, pieces.first_read, joiner));
    return joiner.finish();
}

}  // namespace tessaroke::providers::codex::rollout_file
