#pragma once
// One line of a Claude Code transcript, read strictly, and the side transcript a line names.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "providers/canonical/converter.h"
#include "result.h"

namespace tessaroke::providers::claude::types {

// The kind of a line, compared exactly (case matters).
enum class ClaudeEntryType { User, Assistant, Meta, System, FileHistorySnapshot, Summary };

// "user", "assistant", "meta", "system", "file-history-snapshot", "summary".
std::string_view to_string(ClaudeEntryType type);

// Every field but `type` is optional; an absent key and a JSON null both leave it absent (for
// the JSON-value fields too). Fields in the order of the record's array form.
struct ClaudeEntry {
    std::optional<std::string> uuid;
    std::optional<std::string> timestamp;  // kept as written, never parsed here
    ClaudeEntryType type = ClaudeEntryType::User;
    std::optional<std::string> session_id;  // "sessionId"
    std::optional<std::string> cwd;
    std::optional<std::string> git_branch;  // "gitBranch"
    std::optional<std::string> version;
    std::optional<std::string> parent_uuid;  // "parentUuid"
    std::optional<bool> is_sidechain;        // "isSidechain"
    std::optional<std::string> user_type;    // "userType"
    std::optional<nlohmann::json> message;
    std::optional<std::string> request_id;  // "requestId"
    std::optional<std::string> subtype;
    std::optional<bool> is_meta;  // "isMeta"
    std::optional<std::string> content;
    std::optional<std::string> message_id;  // "messageId"
    std::optional<nlohmann::json> snapshot;
    std::optional<nlohmann::json> tool_use_result;  // "toolUseResult"
    std::optional<bool> is_compact_summary;         // "isCompactSummary"; object form only
    std::optional<nlohmann::json> compact_metadata;  // "compactMetadata" of a compaction's boundary; object form only
    std::optional<std::string> summary;  // the text of a "summary" line; object form only
    // Newer keys, object form only, read leniently (another type leaves them absent):
    std::optional<bool> is_api_error_message;  // "isApiErrorMessage": a reply made of an API error
    std::optional<std::string> origin_kind;    // "origin.kind", e.g. "task-notification"
    std::optional<std::string> prompt_source;  // "promptSource", "system" when the tool wrote it
    // What a system "api_error" line says of the failed call: "cause", "error", "retryAttempt",
    // "maxRetries", "retryInMs", as written.
    std::optional<nlohmann::json> failure;

    // The canonical message of this line, nothing for a line kind without one, or an error
    // (defined with the converter).
    canonical::converter::Conversion to_canonical() const;

    bool operator==(const ClaudeEntry&) const = default;
};

// Reads one line's text. Refused, with the JSON reader's error text: anything but one JSON
// object (or its array form of 18 values), a missing or unknown "type", a field of the wrong
// JSON type. A key given twice keeps its last value, as Claude Code's own reader does. Keys
// not in the record are ignored; nothing is filled in.
Result<ClaudeEntry> parse_claude_entry(std::string_view line);
// The same for a value already parsed.
Result<ClaudeEntry> read_claude_entry(const nlohmann::json& value);

// What a line's "type" says of it: a kind the conversion reads, one Claude Code writes beside
// the conversation (progress ticks, snapshots, titles, ...), or one nobody here knows.
enum class LineKind { Conversation, Bookkeeping, Unknown };
LineKind line_kind(std::string_view type);

// The same record as views into a line read by the fast reader (common/fast_json), for the
// scans' and watchers' hot path; valid while that line's value is.
struct ClaudeEntryView {
    std::optional<std::string_view> uuid;
    std::optional<std::string_view> timestamp;
    ClaudeEntryType type = ClaudeEntryType::User;
    std::optional<std::string_view> session_id;
    std::optional<std::string_view> cwd;
    std::optional<std::string_view> git_branch;
    std::optional<std::string_view> version;
    std::optional<std::string_view> parent_uuid;
    std::optional<bool> is_sidechain;
    std::optional<std::string_view> user_type;
    std::optional<simdjson::dom::element> message;
    std::optional<std::string_view> request_id;
    std::optional<std::string_view> subtype;
    std::optional<bool> is_meta;
    std::optional<std::string_view> content;
    std::optional<std::string_view> message_id;
    std::optional<simdjson::dom::element> snapshot;
    std::optional<simdjson::dom::element> tool_use_result;
};

// What read_claude_entry gives for the same value, as views. Nothing when that reader refuses
// the value or for the forms only it reads (the array form, a kind given as `{"user":null}`):
// the caller goes the strict way then, for the entry or its error text.
std::optional<ClaudeEntryView> read_claude_entry_view(simdjson::dom::element value);

// The text member `key` of an object value; nothing for a missing value, another type or key.
std::optional<std::string> text_member(const std::optional<nlohmann::json>& value, std::string_view key);
std::optional<std::string_view> text_member(const std::optional<simdjson::dom::element>& value, std::string_view key);

// The agent id of the side transcript `agent-<agentId>.jsonl` this line names: its
// "toolUseResult" is an object whose "agentId" is a text. Not checked here.
std::optional<std::string> named_agent_id(const ClaudeEntry& entry);
std::optional<std::string_view> named_agent_id(const ClaudeEntryView& entry);

}  // namespace tessaroke::providers::claude::types
