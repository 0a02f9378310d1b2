/*
 * Turns bytes held in memory into one gzip member, feeding zlib in slices and collecting its
 * output through a fixed stack buffer. The zlib state belongs to a local guard, so the failure
 * returns after a successful set-up release it as the normal one does. Base64 is a separate
 * function here; the two are not chained.
 */
#include "upload_queue/compression.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "common/base64.h"

namespace tessaroke::upload_queue::compression {
namespace {

constexpr int kLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // zlib writes a gzip wrapper for window bits above 15
constexpr int kMemLevel = 8;
constexpr std::size_t kChunk = 1 << 16;

std::string zlib_text(const z_stream& stream, int code) {
    return stream.msg != nullptr ? std::string(stream.msg) : fmt::format("zlib error {}", code);
}

// The destructor ends the stream only when `ready` is set, which happens after deflateInit2
// succeeds.
struct Deflater {
    z_stream stream{};
    bool ready = false;
    ~Deflater() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
};

}  // namespace

Result<std::string> compress_file_content(std::string_view bytes) {
    Deflater deflater;
    int code = deflateInit2(&deflater.stream, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
        return fail(fmt::format("Failed to compress content: {}", zlib_text(deflater.stream, code)));
    }
    deflater.ready = true;
    // No name, no comment, time 0, operating system "unknown": equal inputs give equal bytes.
    gz_header header{};
    header.os = 255;
    // zlib keeps this pointer and reads the header while deflate writes it, so `header` must
    // outlive those calls.
    code = deflateSetHeader(&deflater.stream, &header);
    if (code != Z_OK) {
        return fail(fmt::format("Failed to compress content: {}", zlib_text(deflater.stream, code)));
    }

    std::string output;
    // Half the input plus 64 bytes, capped at 64 MiB: 1000 input bytes reserve 564. The string
    // still grows if that is too little.
    output.reserve(std::min<std::size_t>(bytes.size() / 2 + 64, std::size_t{1} << 26));
    unsigned char buffer[kChunk];
    std::size_t offset = 0;
    bool input_done = false;
    while (true) {
        if (deflater.stream.avail_in == 0 && !input_done) {
            // avail_in is narrower than size_t, so a slice is at most 1 GiB; 2.5 GiB takes three.
            // An empty input takes 0 bytes, sets input_done at once and goes straight to Z_FINISH.
            const std::size_t take = std::min<std::size_t>(bytes.size() - offset, 1u << 30);
            deflater.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
            deflater.stream.avail_in = static_cast<uInt>(take);
            offset += take;
            input_done = offset == bytes.size();
        }
        deflater.stream.next_out = buffer;
        deflater.stream.avail_out = kChunk;
        code = deflate(&deflater.stream, input_done ? Z_FINISH : Z_NO_FLUSH);
        if (code == Z_STREAM_ERROR) {
            const auto* prefix = input_done ? "Failed to finalize compression" : "Failed to compress content";
            return fail(fmt::format("{}: {}", prefix, zlib_text(deflater.stream, code)));
        }
        output.append(reinterpret_cast<const char*>(buffer), kChunk - deflater.stream.avail_out);
        if (code == Z_STREAM_END) {
            return output;
        }
        // A full buffer means more output may be waiting, so the loop goes on. Z_BUF_ERROR with
        // room left means no progress is possible, and looping would not end.
        if (code == Z_BUF_ERROR && input_done && deflater.stream.avail_out != 0) {
            return fail(fmt::format("Failed to finalize compression: {}", zlib_text(deflater.stream, code)));
        }
    }
}

std::string base64_encode(std::string_view bytes) { return common::base64_encode(bytes); }

}  // namespace tessaroke::upload_queue::compression
