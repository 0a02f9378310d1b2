#pragma once
// One Claude Code transcript line into one canonical message, or into nothing.

#include <cstddef>
#include <optional>

#include "providers/canonical/converter.h"
#include "providers/canonical/message_view.h"
#include "providers/claude/types.h"

namespace tessaroke::providers::claude::converter {

// "system" (but a compaction's boundary and an away recap) and "file-history-snapshot" lines
// give nothing. A line without "uuid", "timestamp" or "sessionId" is an error naming the first
// one missing; a "message" that is not an object is "Failed to parse message content", one
// whose content does not read keeps its role, model and usage with empty content. Tool results
// with empty content read "(no output)"; a line without "message" is an empty assistant text.
// The reply's "message.id" is kept as providerMetadata.messageId; a "compact_boundary" line
// becomes the shared compaction boundary, and a compaction's summary carries the shared summary
// mark. A "summary" line and a system "away_summary" recap are meta lines of their text; a
// summary has no time of its own, so its "timestamp" is left empty for the file's conversion
// to give it its neighbours' time. Times are written as "2025-01-02T03:04:05.678Z" (one that
// does not read is kept as written); a blank tool result reads "(no output)" too.
canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry);
// The same, adding to `left_out` the content blocks that became placeholders (images,
// documents, ...), for the caller's one line per file.
canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry, std::size_t& left_out);

// What to_canonical gives for the same line, as views; nothing where to_canonical fails, makes
// a placeholder, or its reader takes another way: the caller goes the strict way then.
std::optional<std::optional<canonical::MessageView>> to_canonical_view(const types::ClaudeEntryView& entry);

static_assert(canonical::converter::ToCanonical<types::ClaudeEntry>);

}  // namespace tessaroke::providers::claude::converter
