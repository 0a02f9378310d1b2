#pragma once
// The canonical transcript of one OpenCode session, from its intermediate lines.

#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::providers::opencode::converter {

// One canonical line per non-blank intermediate line, in the same order, joined by "\n".
// A line's uuid is the id of the record it came from; an id met again in the session gets
// "-1", "-2", ... in line order, so no two lines share one. Errors: "Failed to parse OpenCode
// JSONL line {n}" and "Failed to serialize canonical message at line {n}" (0-based).
Result<std::string> convert_opencode_jsonl_to_canonical(std::string_view jsonl);

}  // namespace tessaroke::providers::opencode::converter
