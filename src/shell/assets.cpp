/*
 * Answers page requests from files held compressed in memory. A URL path is cleaned up and turned
 * into a short list of candidate keys; the first key whose file decompresses gives the body, and
 * that same key gives the content type. The index is built once in the constructor and shared by
 * copies; after that only an entry's decoded flag and body change, on its first request. The
 * window icon is separate: its pixels are computed at compile time.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/hex.h"

namespace tessaroke::shell {

// Each file is decompressed on its first request and kept: a flood of requests for the large
// script then costs copies, never the decoder's time.
struct Assets::Index {
    struct Entry {
        std::span<const unsigned char> stored;
        // A once_flag can be neither copied nor moved, so an entry has to be built in place inside
        // the map. Both this and the body are mutable because the index is reached through a
        // pointer to const.
        mutable std::once_flag decoded;
        // Still empty once the flag is set means that the stream was damaged; that outcome is kept
        // too, so the file is not tried again.
        mutable std::optional<std::string> body;
    };
    // The keys are views of the table's own path text, so that text must outlive the index.
    std::unordered_map<std::string_view, Entry> by_path;
};

namespace {

constexpr std::string_view kEntryPage = "/index.html";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

using DecoderPtr = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

std::optional<std::string> decompress(std::span<const unsigned char> stored) {
    if (stored.empty()) {
        return std::nullopt;
    }
    DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr),
                       &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    // The first guess is four times the stored size, at least 4,096: 3,000 stored bytes start with
    // 12,000, 100 with 4,096.
    std::string out(std::max<std::size_t>(stored.size() * 4, 4096), '\0');
    std::size_t produced = 0;
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    for (;;) {
        std::size_t available_out = out.size() - produced;
        // Worked out anew each round, because growing the string may move its bytes. The input
        // pointer and count carry over, so the decoder goes on where it stopped.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the record is not one clean stream.
                if (available_in != 0) {
                    return std::nullopt;
                }
                out.resize(produced);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                out.resize(out.size() * 2);
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                // The whole input was offered from the first call, so a decoder asking for more
                // can never be satisfied.
                return std::nullopt;
        }
    }
}


// A "%" that does not start two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the "%": in "%41" the test is 2 < 3 and gives "A" (4 * 16 + 1
        // = 65), while a final "%4" is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = tessaroke::common::hex_digit(text[i + 1]);
            int low = tessaroke::common::hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Decoded output is not scanned again, so "%2541" becomes "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed subpart, as decoders commonly do.
std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;   // bounds of the second byte; later bytes are 0x80..0xBF
        unsigned char high = 0xBF;
        // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall to the last branch,
        // as do stray continuation bytes and 0xF5 upwards.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            // A smaller second byte would be an overlong form of a code point below U+0800; the
            // 0x90 bound after 0xF0 does the same for those below U+10000.
            length = 3, low = 0xA0;
        } else if (lead == 0xED) {
            length = 3, high = 0x9F;  // no surrogates
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            length = 3;
        } else if (lead == 0xF0) {
            length = 4, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4, high = 0x8F;  // nothing above U+10FFFF
        } else {
            out += kReplacementCharacter;
            ++i;
            continue;
        }
        // Stops at the first byte that does not fit, and scanning resumes there: E2 82 41 gives
        // one U+FFFD and then "A", without swallowing the letter.
        std::size_t end = i + 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k, ++end) {
            if (end >= bytes.size()) {
                complete = false;
                break;
            }
            auto byte = static_cast<unsigned char>(bytes[end]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(bytes.substr(i, length));
        } else {
            out += kReplacementCharacter;  // the offending byte is looked at again
        }
        i = end;
    }
    return out;
}

std::string content_type_for(std::string_view path) {
    if (path.ends_with(".html")) {
        return "text/html";
    }
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/data" has its dot at 3 and its slash
    // at 5, so it has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string extension(path.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::unordered_map<std::string_view, std::string_view> kTypes = {
        {"js", "text/javascript"},   {"css", "text/css"},
        {"png", "image/png"},        {"svg", "image/svg+xml"},
        {"json", "application/json"}, {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},     {"wasm", "application/wasm"},
        {"txt", "text/plain"},
    };
    auto found = kTypes.find(extension);
    return std::string(found == kTypes.end() ? "application/octet-stream" : found->second);
}

constexpr int kIconSize = 32;

// A dark square bearing the mark: a square within a square, corners joined.
constexpr bool is_mark(int x, int y) {
    // A square outline: inside the outer bounds but not in the core left after taking `width` from
    // each side. For ring(6, 25, 2) the core is 8 to 23, so x = 7 is drawn and x = 8 is not, at y
    // = 15.
    auto ring = [x, y](int from, int to, int width) {
        bool inside = x >= from && x <= to && y >= from && y <= to;
        bool core = x >= from + width && x <= to - width && y >= from + width && y <= to - width;
        return inside && !core;
    };
    // Limits the diagonals to the gap between the two outlines. The ranges mirror each other under
    // 31 - v, so all four corners join: (9, 9) and (9, 22) are drawn, the centre is not.
    auto between = [](int v) { return (v >= 6 && v <= 12) || (v >= 19 && v <= 25); };
    bool diagonal = (x == y || x + y == kIconSize - 1) && between(x) && between(y);
    return ring(6, 25, 2) || ring(12, 19, 2) || diagonal;
}

constexpr std::array<unsigned char, kIconSize * kIconSize * 4> draw_window_icon() {
    std::array<unsigned char, kIconSize * kIconSize * 4> pixels{};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            // Four bytes a pixel, row by row: x = 1, y = 2 starts at (2 * 32 + 1) * 4 = 260.
            std::size_t at = static_cast<std::size_t>((y * kIconSize + x) * 4);
            bool mark = is_mark(x, y);
            pixels[at + 0] = mark ? 0x5E : 0x1C;
            pixels[at + 1] = mark ? 0xEA : 0x21;
            pixels[at + 2] = mark ? 0xD4 : 0x30;
            pixels[at + 3] = 0xFF;
        }
    }
    return pixels;
}

constexpr auto kWindowIcon = draw_window_icon();

}  // namespace

Assets::Assets(AssetSet set) : set_(set) {
    auto index = std::make_shared<Index>();
    for (const EmbeddedAsset& asset : set_.assets) {
        // When a path occurs twice the first record wins. Only the key is passed, so the entry is
        // default-built in place and its bytes are set afterwards.
        if (auto [at, added] = index->by_path.try_emplace(asset.path); added) {
            at->second.stored = asset.stored;
        }
    }
    index_ = std::move(index);
}

std::optional<std::string> Assets::get(std::string_view path) const {
    auto found = index_->by_path.find(path);
    if (found == index_->by_path.end()) {
        return std::nullopt;
    }
    const Index::Entry& entry = found->second;
    // Threads that ask for the same file at once wait for one decompression; later reads need no
    // lock because the body is not written again. If decompression throws, the flag stays unset
    // and the next request tries again.
    std::call_once(entry.decoded, [&] { entry.body = decompress(entry.stored); });
    // Returns a copy, so a caller may move from its result without emptying the shared one.
    return entry.body;
}

std::vector<ScriptHash> Assets::script_hashes_for(std::string_view /*page_path*/) const {
    // No page carries hashes of its own inline blocks, so every page gets the shared list.
    return {set_.script_hashes.begin(), set_.script_hashes.end()};
}

Result<Assets::Response> Assets::serve(std::string_view url_path) const {
    // The caller passes the path alone; a query or fragment would still never pick an asset.
    std::string_view path = url_path.substr(0, url_path.find_first_of("?#"));
    std::string_view trimmed = path;
    // Only one slash is dropped, and before decoding, so an encoded "%2F" at the end stays. "/"
    // becomes empty here and ends up as the entry page.
    if (trimmed.ends_with('/')) {
        trimmed.remove_suffix(1);
    }
    // The repair has to follow the decoding, since escapes can produce any byte. The query was cut
    // earlier, so an encoded "%3F" remains part of the name.
    std::string relative = to_valid_utf8(percent_decode(trimmed));
    if (relative.starts_with('/')) {
        relative.erase(0, 1);
    }
    if (relative.empty()) {
        relative = "index.html";
    }

    // Every key of the table starts with "/", so each candidate does too.
    const std::string exact = "/" + relative;
    // The order is the precedence: "/docs" tries "/docs", "/docs.html", "/docs/index.html" and
    // then the entry page. A damaged file counts as absent and falls through to the next key.
    const std::string candidates[] = {exact, exact + ".html", exact + "/index.html",
                                      std::string(kEntryPage)};
    for (const std::string& key : candidates) {
        if (auto body = get(key)) {
            // The type follows the key that matched, not the request: "/docs" answered by
            // "/docs.html" is "text/html".
            return Response{std::move(*body), content_type_for(key)};
        }
    }
    return fail("asset not found: " + std::string(path));
}

// The view refers to a constant with static storage, so it stays valid for the whole run and the
// caller frees nothing.
std::span<const unsigned char> default_window_icon() {
    return kWindowIcon;
}

}  // namespace tessaroke::shell
