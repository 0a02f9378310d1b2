#pragma once
// The intermediate lines of one OpenCode session: what the assembly gathers from the store,
// one JSON object per line, and what the canonical conversion reads back.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::providers::opencode::parser {

struct OpenCodeJsonLText {
    std::string type;
    std::string text;
    bool operator==(const OpenCodeJsonLText&) const = default;
};
struct OpenCodeJsonLToolUse {
    std::string type;
    std::string id;
    std::string name;
    nlohmann::json input;  // members in ascending byte order
    bool operator==(const OpenCodeJsonLToolUse&) const = default;
};
struct OpenCodeJsonLToolResult {
    std::string type;
    std::string tool_use_id;
    std::string content;
    std::optional<bool> is_error;
    bool operator==(const OpenCodeJsonLToolResult&) const = default;
};
struct OpenCodeJsonLFile {
    std::string type;
    std::string filename;
    std::string mime;
    std::string url;
    bool operator==(const OpenCodeJsonLFile&) const = default;
};
struct OpenCodeJsonLPatch {
    std::string type;
    std::vector<std::string> files;
    std::string hash;
    bool operator==(const OpenCodeJsonLPatch&) const = default;
};
// A "reasoning" part. Tried last when reading, so every older item keeps its kind.
struct OpenCodeJsonLThinking {
    std::string type;
    std::string thinking;
    bool operator==(const OpenCodeJsonLThinking&) const = default;
};

// Kinds in the order a reader tries them.
using OpenCodeJsonLContent = std::variant<OpenCodeJsonLText, OpenCodeJsonLToolUse, OpenCodeJsonLToolResult,
                                          OpenCodeJsonLFile, OpenCodeJsonLPatch, OpenCodeJsonLThinking>;

struct OpenCodeJsonLMessage {
    std::string role;
    std::vector<OpenCodeJsonLContent> content;
    bool operator==(const OpenCodeJsonLMessage&) const = default;
};

// Line types besides a message's role, "tool_use" and "tool_result", each a meta line once
// converted: a text OpenCode added to a message itself, and the moment a reply completed.
inline constexpr std::string_view kSyntheticType = "synthetic";
inline constexpr std::string_view kCompletedType = "completed";
// The reason a reply failed (its text; metadata "error" holds the tool's other facts of it).
inline constexpr std::string_view kFailedType = "failed";

struct OpenCodeJsonLEntry {
    std::string session_id;  // "sessionId"
    std::string timestamp;
    std::string type;  // the message's role, "tool_use", "tool_result" or one of the above
    OpenCodeJsonLMessage message;
    std::optional<std::string> cwd;
    // The id of the record the line comes from (message, part or tool call); lines without
    // one get a uuid made from the session and the time.
    std::optional<std::string> uuid;
    // The canonical usage counts ({"input_tokens", ...}) of the one line that carries a
    // reply's usage, the reply's model, and facts for the line's providerMetadata.
    std::optional<nlohmann::json> usage;
    std::optional<std::string> model;
    std::optional<nlohmann::json> metadata;
    bool operator==(const OpenCodeJsonLEntry&) const = default;
};

// One compact line: {"sessionId","timestamp","type","message":{"role","content"},"cwd"?,"uuid"?,
// "usage"?,"model"?,"metadata"?}.
std::string write_entry(const OpenCodeJsonLEntry& entry);
// The strict reader; a content item of no kind fails the line with "data did not match any
// variant of untagged enum OpenCodeJsonLContent".
Result<OpenCodeJsonLEntry> read_entry(std::string_view line);
// The lines joined by "\n", none after the last.
std::string make_text(const std::vector<OpenCodeJsonLEntry>& entries);

}  // namespace tessaroke::providers::opencode::parser
