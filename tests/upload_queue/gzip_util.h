/*
 * Undoes the gzip and base64 steps so that tests can compare what was sent with the original
 * bytes. Both decoders report failure as a marker text in angle brackets, which then shows up in
 * the failed comparison.
 */
#pragma once
// Decoders for what the uploads encode, written against the libraries directly.

#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <zlib.h>

namespace tessaroke::upload_queue::test {

inline std::string gunzip(std::string_view bytes) {
    z_stream stream{};
    // 15 is the largest window and 16 asks zlib for a gzip wrapper, so a bare zlib stream is
    // refused.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return "<inflateInit2 failed>";
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[4096];
    int code = Z_OK;
    // Truncated input cannot loop for ever: once inflate makes no progress it returns an error
    // code, and the result is the marker text.
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return code == Z_STREAM_END ? out : "<not a complete gzip stream>";
}

inline std::string base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) {
        return "<not base64>";
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes. "Zg==" gives length 3, and taking off
    // its two padding characters leaves the single byte "f".
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        ++padding;
    }
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

}  // namespace tessaroke::upload_queue::test
