/*
 * Parses JSON text under a nesting limit, finds where in a text a member or repeated name lies,
 * and writes values and strings back out. The strict parsers and the record parser share one
 * template, which watches depth and names through the library's callback while the tree is built.
 * Since that tree carries no offsets, the position finders walk the text again with a small
 * scanner, meant for text a reader has already been through. The repairs made before parsing keep
 * every byte offset, so an error position found in the changed text also fits the original.
 */
#include "common/json.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace tessaroke::common {
namespace {

std::string too_deep_text() { return fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth); }

// Thrown from the parse callback to stop at once: the tree built so far stays within the bound.
struct TooDeep {};

// LastWins skips the tracking of names and leaves a repeat to the library, where the later member
// replaces the earlier: {"a":1,"a":2} gives a the value 2.
enum class Names { Once, LastWins };

// The callback sees each container open before its content is read, so the depth limit stops the
// parse early instead of judging a finished tree. It returns true throughout, because false would
// make the library drop the value from the result.
template <typename Json>
Result<Json> parse(std::string_view text, Names names = Names::Once) {
    // One set of names per open object; a name seen twice in the same object fails the parse.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        // `depth` counts the containers around the one starting here.
        if ((event == Event::object_start || event == Event::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
            // The outermost container arrives with depth 0, so exactly kMaxJsonDepth nested
            // containers pass and the next one throws. Throwing is the way out here, as the
            // callback's result can only discard a value, not end the parse.
            throw TooDeep{};
        }
        if (names == Names::LastWins) {
            return true;
        }
        switch (event) {
        case Event::object_start:
            open.emplace_back();
            break;
        case Event::object_end:
            if (!open.empty()) {
                open.pop_back();
            }
            break;
        case Event::key: {
            auto name = parsed.template get<std::string>();
            if (!open.empty() && !open.back().insert(name).second && duplicate.empty()) {
                duplicate = std::move(name);
            }
            break;
        }
        default:
            break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), watch, true, false);
        if (!duplicate.empty()) {
            return fail(fmt::format("duplicate field `{}`", duplicate));
        }
        return value;
    } catch (const nlohmann::json::exception& e) {
        // A syntax error further on does not hide a repeated name met before it: the name is what
        // gets reported.
        if (!duplicate.empty()) {
            return fail(fmt::format("duplicate field `{}`", duplicate));
        }
        return fail(e.what());
    } catch (const TooDeep&) {
        return fail(too_deep_text());
    }
}

// Walks the tree with its own stack of pointers instead of recursion, so a very deep value cannot
// exhaust the call stack while it is being measured.
template <typename Json>
Result<void> check_depth_of(const Json& value) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        // The pair is copied out, since pop_back destroys the entry and the pushes below may move
        // the rest.
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) {
            continue;
        }
        // The outermost container counts as 1 here and as 0 in the parse callback, hence > here
        // and >= there: both allow the same nesting. Scalars were skipped above and add no level.
        if (depth > kMaxJsonDepth) {
            return fail(too_deep_text());
        }
        for (const Json& child : *current) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return {};
}

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned>(c - 'A' + 10);
    }
    return std::nullopt;
}

// The code unit of a `\uXXXX` escape starting at `at` (the backslash), if there is one.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
    // The length test comes first, so callers may pass an offset at or past the end of the text
    // and get nothing back.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return std::nullopt;
    }
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const auto digit = hex_digit(text[i]);
        if (!digit) {
            return std::nullopt;
        }
        // Each digit shifts the earlier ones up by four bits: 00e9 runs through 0, 0, 14 and 14 *
        // 16 + 9 = 233.
        unit = unit * 16 + *digit;
    }
    return unit;
}

}  // namespace

namespace {

// Walks the structure of a JSON text that has already been read once (so it is well formed up
// to where a reader stopped), calling `on_object(depth)` when an object opens, `on_name(name,
// depth, closing quote)` for every member name and `on_value_end(depth, last byte)` when a
// member's value ends. `depth` counts the containers around and including the object.
template <typename OnObject, typename OnName, typename OnValueEnd>
void walk_members(std::string_view text, OnObject on_object, OnName on_name, OnValueEnd on_value_end) {
    // One entry per open container, arrays included. expecting_name tells a name from a string
    // value: it is set by the opening brace and by each comma of an object, and dropped once the
    // name is read.
    struct Open {
        bool object = false;
        bool expecting_name = false;
    };
    std::vector<Open> open;
    std::size_t last = 0;  // the last byte of the last token outside white space
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        if (c == '"') {
            const std::size_t start = at + 1;
            // Stepping over the character after a backslash keeps an escaped quote from ending the
            // string. In a text cut off inside a string, at ends at or past the size, which substr
            // and position_of both tolerate.
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\') {
                    ++at;
                }
            }
            if (!open.empty() && open.back().object && open.back().expecting_name) {
                // Names with escapes are compared as written: enough to place a message.
                on_name(text.substr(start, at - start), open.size(), at);
                open.back().expecting_name = false;
            }
            last = at;
            continue;
        }
        if (c == '{' || c == '[') {
            open.push_back({c == '{', c == '{'});
            if (c == '{') {
                on_object(open.size());
            }
        } else if (c == '}' || c == ']' || c == ',') {
            // A comma or closing brace ends the member before it, and last still points at that
            // value's final byte: in {"a": 12} the brace at 8 reports 7. A brace met while a name
            // is expected closes an empty object, so no value ended.
            if (!open.empty() && open.back().object && !(c == '}' && open.back().expecting_name)) {
                on_value_end(open.size(), last);
            }
            if (c == ',') {
                if (!open.empty() && open.back().object) {
                    open.back().expecting_name = true;
                }
            } else if (!open.empty()) {
                open.pop_back();
            }
        }
        last = at;
    }
}

// Counts lines and columns by walking from the start to the offset. Columns count bytes, not
// characters, so a two-byte character moves the column by two.
TextPosition position_of(std::string_view text, std::size_t offset) {
    TextPosition position;
    for (std::size_t at = 0; at < offset && at < text.size(); ++at) {
        if (text[at] == '\n') {
            ++position.line;
            position.column = 1;
        } else {
            ++position.column;
        }
    }
    return position;
}

}  // namespace

// Keeps one set of names per depth and gives the position of the closing quote of the first
// repeat: offset 9 in {"a":1,"a":2}.
std::optional<TextPosition> repeated_name_position(std::string_view text) {
    std::vector<std::set<std::string, std::less<>>> names;
    std::optional<std::size_t> found;
    walk_members(
        text,
        [&](std::size_t depth) {
            // Resizing drops the sets of deeper objects already closed, and clearing drops those
            // of an earlier sibling. Without the clear, the second object in [{"a":1},{"a":2}]
            // would seem to repeat a name. Arrays count as levels too, and their sets stay unused.
            names.resize(depth);
            names[depth - 1].clear();
        },
        [&](std::string_view name, std::size_t depth, std::size_t end) {
            if (!found && !names[depth - 1].emplace(name).second) {
                found = end;
            }
        },
        [](std::size_t, std::size_t) {});
    return found ? std::optional(position_of(text, *found)) : std::nullopt;
}

// Names the member of the outermost object that holds the first repeat: {"a":{"b":1,"b":2}} gives
// a. When the outermost container is an array, no member is current and the result is an empty
// string.
std::optional<std::string> repeated_name_member(std::string_view text) {
    std::vector<std::set<std::string, std::less<>>> names;
    std::string member;
    std::optional<std::string> found;
    walk_members(
        text,
        [&](std::size_t depth) {
            names.resize(depth);
            names[depth - 1].clear();
        },
        [&](std::string_view name, std::size_t depth, std::size_t) {
            // Set before the repeat is looked for, so a name repeated in the outermost object
            // itself is reported as its own member.
            if (depth == 1) {
                member = std::string(name);
            }
            if (!found && !names[depth - 1].emplace(name).second) {
                found = member;
            }
        },
        [](std::size_t, std::size_t) {});
    return found;
}

// Gives the position of the last byte of the value, not its first. Ends of nested members have a
// depth above 1 and are ignored, and if the outermost object has the name twice, the later value
// wins.
std::optional<TextPosition> member_value_position(std::string_view text, std::string_view name) {
    bool in_member = false;
    std::optional<std::size_t> found;
    walk_members(
        text, [](std::size_t) {},
        [&](std::string_view seen, std::size_t depth, std::size_t) {
            if (depth == 1) {
                in_member = seen == name;
            }
        },
        [&](std::size_t depth, std::size_t last) {
            if (depth == 1 && in_member) {
                found = last;
                in_member = false;
            }
        });
    return found ? std::optional(position_of(text, *found)) : std::nullopt;
}

std::optional<std::string> repair_lone_surrogates(std::string_view text) {
    std::optional<std::string> repaired;
    if (text.find("\\u") == std::string_view::npos) {
        return repaired;  // no escape of a code unit at all: nothing to repair
    }
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') {
            continue;
        }
        const auto unit = escape_at(text, at);
        if (!unit) {
            ++at;  // the escaped character
            continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        if (high) {
            const auto next = escape_at(text, at + 6);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                // The loop adds one more, which makes the twelve bytes of two escapes.
                at += 11;  // a whole pair
                continue;
            }
        }
        if (high || low) {
            if (!repaired) {
                repaired.emplace(text);
            }
            // Same length, so positions in error texts still point into the original.
            repaired->replace(at, 6, "\\ufffd");
        }
        at += 5;
    }
    return repaired;
}

Result<nlohmann::json> parse_strict(std::string_view text) { return parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
    return parse<nlohmann::ordered_json>(text);
}

// The lenient reader: lone surrogates are replaced and repeated names accepted, but the depth
// limit and the syntax rules still hold.
Result<nlohmann::json> parse_record(std::string_view text) {
    if (const auto repaired = repair_lone_surrogates(text)) {
        return parse<nlohmann::json>(*repaired, Names::LastWins);
    }
    return parse<nlohmann::json>(text, Names::LastWins);
}

Result<void> check_depth(const nlohmann::json& value) { return check_depth_of(value); }
Result<void> check_depth(const nlohmann::ordered_json& value) { return check_depth_of(value); }

// An indent of -1 puts everything on one line, and non-ASCII characters stay unescaped. The
// replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string dump_pretty(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Numbers and strings go through dump_compact, so they appear as JSON writes them: 1.0 becomes
// floating point `1.0`, and a string keeps its quotes and escapes.
template <typename Json>
std::string describe(const Json& value, Wording wording) {
    const bool article = wording == Wording::WithArticle;
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.template get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return fmt::format("{} `{}`", value.is_number_float() ? "floating point" : "integer", dump_compact(value));
    case Json::value_t::string:
        return fmt::format("string {}", dump_compact(value));
    case Json::value_t::array:
        return article ? "a sequence" : "sequence";
    case Json::value_t::object:
        return article ? "a map" : "map";
    default:
        return article ? "a value" : "bytes";
    }
}

}  // namespace

std::string describe_value(const nlohmann::json& value, Wording wording) { return describe(value, wording); }
std::string describe_value(const nlohmann::ordered_json& value, Wording wording) {
    return describe(value, wording);
}

// Overwrites comments with spaces and keeps their newlines, so offsets, lines and columns stay as
// they were. Comment marks inside strings, as in "a//b", are left alone.
std::string blank_json_comments(std::string_view text) {
    std::string out(text);
    bool in_string = false;
    for (std::size_t at = 0; at < out.size(); ++at) {
        const char c = out[at];
        if (in_string) {
            if (c == '\\') {
                ++at;  // the escaped character, a quote included
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '/' && at + 1 < out.size() && out[at + 1] == '/') {
            for (; at < out.size() && out[at] != '\n'; ++at) {
                out[at] = ' ';
            }
        } else if (c == '/' && at + 1 < out.size() && out[at + 1] == '*') {
            const std::size_t close = out.find("*/", at + 2);
            const std::size_t end = close == std::string::npos ? out.size() : close + 2;
            for (; at < end; ++at) {
                if (out[at] != '\n') {
                    out[at] = ' ';
                }
            }
            --at;
        }
    }
    return out;
}

namespace {

bool is_escaped(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// Whether any of eight bytes needs an escape: below 0x20, a quote or a backslash.
bool needs_escape(std::uint64_t bytes) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return (((bytes - kOnes * 0x20) & ~bytes & kHighs) | has_zero(bytes ^ (kOnes * '"')) |
            has_zero(bytes ^ (kOnes * '\\'))) != 0;
}

// Where the first byte from `from` on that needs an escape lies; the text's size when none does.
// Texts are mostly plain: sixteen bytes at a time, then eight, while none needs one.
std::size_t next_escape(std::string_view text, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        // Unsigned: a byte at most 0x1F is its own maximum with 0x1F.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
        const __m128i hits =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        // Bit n of the mask stands for byte n, so the lowest set bit is the first hit: hits at 3
        // and 7 give 0x88, and three trailing zeros.
        if (const int mask = _mm_movemask_epi8(hits); mask != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        }
    }
#endif
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, text.data() + i, sizeof bytes);
        if (needs_escape(bytes)) {
            // The byte loop below finds the exact place within these eight; it also handles the
            // last few bytes of the text.
            break;
        }
    }
    for (; i < text.size(); ++i) {
        if (is_escaped(static_cast<unsigned char>(text[i]))) {
            return i;
        }
    }
    return text.size();
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_escaped(out, text);
    out += '"';
}

// Copies plain runs whole and writes an escape between them: for a"b it appends a, then the
// escaped quote, then b as the tail. The text must not be a view into out, whose buffer may move
// as it grows. Bytes from 0x80 up are copied unchecked, so invalid UTF-8 is not replaced as
// dump_compact replaces it.
void append_json_escaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, plain)) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            constexpr std::string_view kHex = "0123456789abcdef";
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
        }
    }
    out.append(text.data() + plain, text.size() - plain);
}

}  // namespace tessaroke::common
