#pragma once
// The strict JSON reader for hot paths (transcript lines in scans and watchers): the same
// values and the same error texts as parse_strict, parsed by simdjson.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "result.h"

namespace tessaroke::common {

// What parse_strict(text) gives, value for value and error text for error text. Text the fast
// parser does not take as it stands (any error, a duplicate name, nesting beyond kMaxJsonDepth,
// an integer beyond 64 bits) goes through parse_strict, so its errors are that reader's own.
// One parser per thread, kept between calls.
Result<nlohmann::json> parse_strict_fast(std::string_view text);

// What parse_record(text) gives, by the same fast road: for records other tools write.
Result<nlohmann::json> parse_record_fast(std::string_view text);

// The same text parsed without building a tree, for readers that take their fields straight
// from the parser: the value when parse_strict would give one that reads the same (every name
// once, within kMaxJsonDepth, no `-0` that the strict reader would tell from `0`), nothing
// otherwise, and the caller then goes through parse_strict for the value or its error text.
// The value and every text in it live until the next call on the same thread. With at least
// simdjson::SIMDJSON_PADDING bytes after `text` that may be read (a line within a larger text),
// the text is parsed where it is instead of being copied first.
std::optional<simdjson::dom::element> parse_strict_view(std::string_view text, std::size_t readable_after = 0);

// Gives back the buffers of the thread's parse_strict_view parser once a long text grew them past
// what a parser keeps; what the last view gave must no longer be in use.
void release_view_parser();

// While one lives anywhere in the process, the parsers long texts of a few megabytes grew are
// not given back to the system by release_view_parser (or by a short text read after them):
// a few are kept, and lent to the next long text on any thread, so that a scan of files of
// such texts (a session's compactions) does not fault in fresh memory for each. The last to end
// gives the kept ones back.
class ViewParserPool {
public:
    ViewParserPool();
    ~ViewParserPool();
    ViewParserPool(const ViewParserPool&) = delete;
    ViewParserPool& operator=(const ViewParserPool&) = delete;
};

// While a ViewParserPool is held, room for a copy of a long text (a line kept a while): one the
// pool keeps, empty when it keeps none; given back when the copy is no longer needed, the pool
// keeps a few of a few megabytes.
std::string borrow_pooled_room();
void give_back_pooled_room(std::string room);

// The value of an element of what parse_strict_view gave (a member's value, say), built as the
// strict reader builds it.
nlohmann::json to_json(simdjson::dom::element element);

// The text members `names` of the object `text` holds, as `reader` (parse_strict, or
// parse_record) reads them: nothing when the text is no object to that reader; for each name,
// its text, or nothing when the member is missing or holds no text. Read without building a
// tree wherever parse_strict_view takes the text: for lines whose other members nobody needs.
std::optional<std::vector<std::optional<std::string>>> text_members(
    std::string_view text, std::initializer_list<std::string_view> names,
    Result<nlohmann::json> (*reader)(std::string_view) = nullptr);

}  // namespace tessaroke::common
