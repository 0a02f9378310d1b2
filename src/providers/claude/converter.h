#pragma once
// One Claude Code transcript line into one canonical message, or into nothing.

#include <cstddef>

#include "providers/canonical/converter.h"
#include "providers/claude/types.h"

namespace tessaroke::providers::claude::converter {

// "system", "file-history-snapshot" and "summary" lines give nothing. A line without "uuid",
// "timestamp" or "sessionId" is an error naming the first one missing; a "message" that is not
// canonical message content is "Failed to parse message content". Tool results with empty
// content read "(no output)"; a line without "message" is an empty assistant text.
canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry);
// The same, adding to `left_out` the content blocks that have no canonical form and were left
// out of the message (images, documents, ...), for the caller's one line per file.
canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry, std::size_t& left_out);

static_assert(canonical::converter::ToCanonical<types::ClaudeEntry>);

}  // namespace tessaroke::providers::claude::converter
