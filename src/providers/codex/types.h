#pragma once
// What Codex writes that this provider reads: one rollout line, the little the session scanner
// needs of a line, and the projects of its config.toml; and how a payload is kept in a
// canonical message's provider metadata.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/canonical/converter.h"
#include "result.h"

namespace tessaroke::providers::codex::converter {

struct GitInfo {
    std::optional<std::string> commit_hash;
    std::optional<std::string> branch;
    std::optional<std::string> repository_url;
    bool operator==(const GitInfo&) const = default;
};

// The first line of a session (and, in a fork, a copy of its parent's first line).
struct SessionMetaPayload {
    std::string id;
    std::string timestamp;
    std::string cwd;
    std::string originator;
    std::optional<std::string> cli_version;
    std::optional<GitInfo> git;
    bool operator==(const SessionMetaPayload&) const = default;
};

struct ResponseItemPayload {
    std::string type;
    nlohmann::json data = nlohmann::json::object();  // every other key
    bool operator==(const ResponseItemPayload&) const = default;
};

struct EventMsgPayload {
    std::string type;
    nlohmann::json data = nlohmann::json::object();
    bool operator==(const EventMsgPayload&) const = default;
};

struct TurnContextPayload {
    std::string cwd;
    std::optional<std::string> model;
    nlohmann::json data = nlohmann::json::object();
    bool operator==(const TurnContextPayload&) const = default;
};

// A compaction: only its summary is kept; the history it repeats is already in the file.
struct CompactedPayload {
    std::string message;
    bool operator==(const CompactedPayload&) const = default;
};

// One reply's token usage as Codex records it beside its running "token_count" (2026 on):
// "usage" and what identifies the reply, kept whole.
struct TokenUsageRecordPayload {
    nlohmann::json data = nlohmann::json::object();
    bool operator==(const TokenUsageRecordPayload&) const = default;
};

struct SessionMeta {
    SessionMetaPayload payload;
    bool operator==(const SessionMeta&) const = default;
};
struct ResponseItem {
    ResponseItemPayload payload;
    bool operator==(const ResponseItem&) const = default;
};
struct EventMsg {
    EventMsgPayload payload;
    bool operator==(const EventMsg&) const = default;
};
struct TurnContext {
    TurnContextPayload payload;
    bool operator==(const TurnContext&) const = default;
};
struct Compacted {
    CompactedPayload payload;
    bool operator==(const Compacted&) const = default;
};

struct TokenUsageRecord {
    TokenUsageRecordPayload payload;
    bool operator==(const TokenUsageRecord&) const = default;
};

using CodexPayload = std::variant<SessionMeta, ResponseItem, EventMsg, TurnContext, Compacted, TokenUsageRecord>;

struct CodexMessage {
    std::string timestamp;  // as written, not checked
    std::string type;
    CodexPayload payload;

    // The canonical message of this line alone, nothing for a line without one, or an error
    // (defined with the converter).
    canonical::converter::Conversion to_canonical() const;

    bool operator==(const CodexMessage&) const = default;
};

// One rollout line. Errors: the JSON reader's text, "missing field `timestamp`" (or `type`,
// `payload`), a payload reader's text, "Unknown message type: {type}" for a line type this
// provider does not read.
Result<CodexMessage> parse_codex_message(std::string_view line);

// A line of either layout Codex has written. The older one (mid-2025) has a bare header
// {"id", "timestamp", "instructions", "git"?}, bare response items without a time (they get
// `fallback_timestamp`) and {"record_type": ...} lines, which hold no record (nothing). Other
// lines read as `parse_codex_message`.
Result<std::optional<CodexMessage>> parse_rollout_line(std::string_view line, std::string_view fallback_timestamp);

// The payload as provider metadata: {"SessionMeta": {...}}, {"TurnContext": {...}}, ...
Result<nlohmann::json> payload_metadata(const CodexPayload& payload);

}  // namespace tessaroke::providers::codex::converter

namespace tessaroke::providers::codex::scanner {

struct CodexPayload {
    std::optional<std::string> id;
    std::optional<std::string> cwd;
};

struct CodexLogEntry {
    std::optional<std::string> timestamp;
    std::optional<CodexPayload> payload;
};

// Every field optional, null reads as absent, other keys ignored; a field of another JSON kind
// refuses the line, and a key given twice counts once, its last value kept.
Result<CodexLogEntry> parse_log_entry(std::string_view line);

}  // namespace tessaroke::providers::codex::scanner

namespace tessaroke::providers::codex {

// config.toml: the table of projects, keyed by folder path, in the file's order of keys as
// the TOML reader gives them. Values are not used.
struct CodexConfig {
    std::vector<std::string> projects;
};

// Errors are the TOML reader's text.
Result<CodexConfig> parse_codex_config(std::string_view text);

}  // namespace tessaroke::providers::codex
