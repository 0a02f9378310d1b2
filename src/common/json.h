#pragma once
// The one strict JSON reader: a duplicate member name, anything but white space after the
// value, or nesting deeper than the bound is an error, never silently resolved.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::common {

// The deepest nesting of arrays and objects any reader of this program accepts (`[]` is one
// level). Copying, printing, comparing and walking a value recurse once per level, so a deeper
// value would exhaust the stack: it is refused before a tree is built.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Members in ascending byte order of their names (generic values).
Result<nlohmann::json> parse_strict(std::string_view text);
// Members in the order they were written (typed records).
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// The reader for records that other tools write (transcripts, their stores): like parse_strict,
// except that a name given twice in one object keeps its last value, as those tools' own
// readers do, and an escaped UTF-16 surrogate without its other half (a tool that cut an emoji
// in two) reads as U+FFFD instead of failing the record. This program's own files and the
// page's request bodies keep parse_strict.
Result<nlohmann::json> parse_record(std::string_view text);

// The text with every lone surrogate escape (`\ud83d` not followed by a low surrogate, or a
// low one alone) written as `\ufffd`; nothing when the text has none. Lengths are kept.
std::optional<std::string> repair_lone_surrogates(std::string_view text);

// A place in a JSON text as a reader's messages give it: line and column from 1, the column
// counted in bytes.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};
// Where the first name given twice in one object stands (its closing quote), at any depth.
std::optional<TextPosition> repeated_name_position(std::string_view text);
// The top-level object's member in which the first name given twice stands (that name itself
// when it is given twice at the top level), as written.
std::optional<std::string> repeated_name_member(std::string_view text);
// Where the value of the top-level object's member `name` ends (its last byte; the last
// occurrence when the name is given more than once).
std::optional<TextPosition> member_value_position(std::string_view text, std::string_view name);

// The text with its // and /* */ comments (outside strings) turned into spaces, line feeds
// kept, so a reader's line and column still point into the original. For configuration files
// that tools write with comments.
std::string blank_json_comments(std::string_view text);

// For a value built elsewhere (a transport's own parse): nesting deeper than kMaxJsonDepth
// is refused with the same text as the readers give. Walks without recursion.
Result<void> check_depth(const nlohmann::json& value);
Result<void> check_depth(const nlohmann::ordered_json& value);

// Appends `text`, valid UTF-8, as a JSON string in the bytes the compact dump gives: UTF-8 kept
// as it is, only the quote, the backslash and control characters escaped.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes: a piece of a JSON string written in several, cut between
// characters.
void append_json_escaped(std::string& out, std::string_view text);

// Compact text of a value; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
// Two-space indented text, as the configuration files are written.
std::string dump_pretty(const nlohmann::ordered_json& value);

// How a value shows itself in a type-mismatch text ("string \"x\"", "integer `3`", "map").
// The typed readers word containers bare; the configuration and argument readers say "a map".
enum class Wording { Bare, WithArticle };
std::string describe_value(const nlohmann::json& value, Wording wording = Wording::Bare);
std::string describe_value(const nlohmann::ordered_json& value, Wording wording = Wording::Bare);

}  // namespace tessaroke::common
