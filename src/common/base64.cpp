/*
 * Encodes bytes as Base64 text through OpenSSL and decodes with a lookup table of its own, which
 * accepts only text the encoder could have written, so each valid text has exactly one source.
 */
#include "common/base64.h"

#include <algorithm>
#include <array>

#include <openssl/evp.h>

namespace tessaroke::common {

std::string base64_encode(std::string_view bytes) {
    // Whole groups of three bytes per call, so only the last call pads.
    constexpr std::size_t kBlock = 3 * (1 << 20);
    std::string text;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups,
    // so 8 characters.
    text.resize(4 * ((bytes.size() + 2) / 3));
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kBlock) {
        const std::size_t take = std::min(kBlock, bytes.size() - offset);
        // EVP_EncodeBlock also writes a NUL it does not count; the next block overwrites it, and
        // the last one lands on the string's own terminator.
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                                            reinterpret_cast<const unsigned char*>(bytes.data() + offset),
                                                            static_cast<int>(take)));
    }
    text.resize(written);
    return text;
}

Result<std::string> base64_decode(std::string_view text) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const std::array<int, 256> kValue = [] {
        std::array<int, 256> value{};
        value.fill(-1);
        for (std::size_t i = 0; i < kAlphabet.size(); ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
        return value;
    }();
    // Empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return fail("invalid base64: length is not a multiple of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may be padded; "=" anywhere else maps to -1 and fails below.
        const std::size_t padding = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        unsigned group = 0;
        for (std::size_t j = 0; j < 4 - padding; ++j) {
            const int v = kValue[static_cast<unsigned char>(text[i + j])];
            if (v < 0) return fail("invalid base64: unexpected character");
            // The first character fills the top six of 24 bits. "TQ==" gives 19 and 16, so
            // 0x4D0000: one byte, "M". "TR==" leaves 0x1000 below that byte and is refused.
            group |= static_cast<unsigned>(v) << (18 - 6 * j);
        }
        out += static_cast<char>((group >> 16) & 0xff);
        if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(group & 0xff);
        // Bits below the last whole byte must be zero, so one text decodes one way only.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
            return fail("invalid base64: non-zero padding bits");
        }
    }
    return out;
}

}  // namespace tessaroke::common
