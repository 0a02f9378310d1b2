/*
 * Decodes UTF-8 by hand, one sequence at a time, and builds replacing, trimming, splitting and
 * cutting on that single step; the plain validity check goes to simdjson instead. The walks
 * advance by the length decode reports, which is at least 1 even for bad bytes, so no input can
 * stall them. The views handed back point into the caller's text, which must outlive them, while
 * lossy_utf8 returns a string of its own.
 */
#include "common/utf8.h"

#include <array>
#include <cstdint>

#include <simdjson.h>

namespace tessaroke::common {
namespace {

struct Decoded {
    char32_t code = 0;
    std::size_t length = 1;  // bytes taken; for an invalid sequence, its maximal valid prefix (at least 1)
    bool valid = false;
};

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// Needs at < bytes.size(), since the lead byte is read unchecked. The lead gives the number of
// following bytes and the top bits; each following byte adds six. E2 82 AC: need 2, code 0x02,
// then 0x82, then 0x20AC, length 3.
Decoded decode(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need = 0;
    // These bounds apply to the second byte only, which is enough to rule out the forbidden
    // ranges; later bytes take the full 80 to BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t code = 0;
    if (in(lead, 0xC2, 0xDF)) {
        need = 1;
        code = lead & 0x1F;
    } else if (in(lead, 0xE0, 0xEF)) {
        need = 2;
        code = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (in(lead, 0xF0, 0xF4)) {
        need = 3;
        code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (at + i >= bytes.size()) {
            // Text that ends early counts the good bytes so far: E2 82 at the end gives length 2,
            // hence one replacement, not two.
            return {0, i, false};
        }
        const unsigned char next = byte(i);
        const bool ok = i == 1 ? in(next, low, high) : in(next, 0x80, 0xBF);
        if (!ok) {
            // The offending byte is not counted, so it is decoded afresh as a possible lead: in E2
            // 41 the letter A survives.
            return {0, i, false};
        }
        code = (code << 6) | (next & 0x3F);
    }
    return {code, need + 1, true};
}

bool is_unicode_space(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) {
        return true;
    }
    return (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// The same rules as decode (no overlong forms, no surrogates, nothing above U+10FFFF), checked
// many bytes at a time: whole transcripts go through here.
bool is_valid_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode(bytes, at);
        if (d.valid) {
            out.append(bytes.substr(at, d.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        at += d.length;
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode(text, begin);
        if (!d.valid || !is_unicode_space(d.code)) {
            break;
        }
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
            --start;
        }
        const Decoded d = decode(text, start);
        // The character must end exactly at `end`. In 20 80 the step back lands on the space, but
        // its length 1 leaves the stray 80 uncovered, so trimming stops and both bytes stay.
        if (!d.valid || start + d.length != end || !is_unicode_space(d.code)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> words;
    // npos means that no word is open, so a run of several spaces closes one word and adds no
    // empty ones.
    std::size_t word_start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decode(text, at);
        if (d.valid && is_unicode_space(d.code)) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, at - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
        at += d.length;
    }
    if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start));
    }
    return words;
}

// Counts code points, not bytes: 2 of "é€x" (2, 3 and 1 bytes) gives the first 5 bytes.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        at += decode(text, at).length;
    }
    return text.substr(0, at);
}

}  // namespace tessaroke::common
