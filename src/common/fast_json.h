#pragma once
// The strict JSON reader for hot paths (transcript lines in scans and watchers): the same
// values and the same error texts as parse_strict, parsed by simdjson.

#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::common {

// What parse_strict(text) gives, value for value and error text for error text. Text the fast
// parser does not take as it stands (any error, a duplicate name, nesting beyond kMaxJsonDepth,
// an integer beyond 64 bits) goes through parse_strict, so its errors are that reader's own.
// One parser per thread, kept between calls.
Result<nlohmann::json> parse_strict_fast(std::string_view text);

}  // namespace tessaroke::common
