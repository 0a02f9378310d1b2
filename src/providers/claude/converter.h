#pragma once
// One Claude Code transcript line into one canonical message, or into nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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
// What converting a line leaves for the caller to log: the content blocks that became
// placeholders (images, documents, ...), for one line per file, and the ones left out because
// they do not read, each "block {n}: {error}", for one line each.
struct LineNotes {
    std::size_t left_out = 0;
    std::vector<std::string> unreadable_blocks;
};
// The same, adding to `notes`. A system "api_error" line, and a reply Claude Code made of an
// API error ("isApiErrorMessage"), become the shared failed-reply line (outcome); a user line
// the tool wrote (a task's notice, a local command's output, the IDE's open file, a compaction's
// summary) is a meta line of its text.
canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry, LineNotes& notes);

// A person's line that also holds text blocks the tool wrote (the IDE's open file): those
// blocks are taken out of it into a meta line of their own, returned, which goes before it.
std::optional<canonical::CanonicalMessage> take_tool_text(canonical::CanonicalMessage& line);

// What to_canonical gives for the same line, as views; nothing where to_canonical fails, makes
// a placeholder, or its reader takes another way: the caller goes the strict way then.
std::optional<std::optional<canonical::MessageView>> to_canonical_view(const types::ClaudeEntryView& entry);

static_assert(canonical::converter::ToCanonical<types::ClaudeEntry>);

}  // namespace tessaroke::providers::claude::converter
