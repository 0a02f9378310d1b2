#pragma once
// What one stored blob of a Cursor chat is read as: a Protocol Buffers `CursorBlob` (with the
// JSON `ComplexMessage` it may carry), a JSON `JsonMessage`, or neither; and the two fields of
// a conversation root that name the chat's messages and its working folders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::providers::cursor::protobuf {

struct ContentWrapper {
    std::optional<std::string> text;
};

struct TextBlock {
    std::string text;
};
struct ToolCallBlock {
    std::string tool_call_id;
    std::string tool_name;
    nlohmann::json args;
};
struct ToolResultBlock {
    std::string tool_call_id;
    std::string output;
    bool is_error = false;
};
struct RedactedReasoningBlock {
    std::string data;
};
using ContentBlock = std::variant<TextBlock, ToolCallBlock, ToolResultBlock, RedactedReasoningBlock>;

struct ComplexMessage {
    std::string id;
    std::string role;
    std::vector<ContentBlock> content;
};

struct CursorBlob {
    std::optional<ContentWrapper> content_wrapper;   // 1
    std::optional<std::string> uuid;                  // 2
    std::optional<std::string> metadata;              // 3
    std::optional<std::string> complex_data;          // 4
    std::optional<std::string> additional_content;    // 5
    std::optional<std::string> blob_references;       // 8, raw bytes

    // Fields outside the table are skipped; a known field with another wire type, a string that
    // is not UTF-8, or malformed input fails.
    static Result<CursorBlob> decode(std::string_view bytes);

    // `complex_data` read as a ComplexMessage; nothing when absent or not one.
    std::optional<ComplexMessage> parse_complex() const;
    // The complex message's role, else "assistant" with a content wrapper, "user" with a
    // non-empty uuid, else "assistant".
    std::string get_role() const;
    // has_additional_content, has_blob_references, has_complex_data, message_id, metadata.
    nlohmann::json build_metadata() const;
};

// The same bytes with field 1 read as a plain string.
struct CursorBlobDirectContent {
    std::optional<std::string> content;
    std::optional<std::string> uuid;
    std::optional<std::string> metadata;
    std::optional<std::string> complex_data;
    std::optional<std::string> additional_content;
    std::optional<std::string> blob_references;

    static Result<CursorBlobDirectContent> decode(std::string_view bytes);
};

struct JsonMessage {
    std::string id;  // "" when absent
    std::string role;
    nlohmann::json content;
    bool is_summary = false;  // providerOptions.cursor.isSummary: the summary a compaction wrote
};

struct CursorMessage {
    std::variant<CursorBlob, JsonMessage> value;

    // A CursorBlob when the bytes decode as one, else a JsonMessage; else the JSON error.
    static Result<CursorMessage> decode_from_bytes(std::string_view bytes);
    // The same message, or nothing where that gives an error: for readers that only ask whether
    // a blob is a message, so that bytes opening no JSON object are not parsed for an error text.
    static std::optional<CursorMessage> decode_if_message(std::string_view bytes);

    bool is_json() const { return std::holds_alternative<JsonMessage>(value); }
    // "Protobuf" or "JSON".
    std::string_view kind() const { return is_json() ? "JSON" : "Protobuf"; }
    std::string role() const;
};

// A conversation root. Ids are lower-case hex of the 32 raw bytes Cursor stores. Nothing when
// the bytes are not such a record.
// A repository the chat worked in and the branch it was on (field 21: {1 repo_path, 2 branch_name}).
struct TrackedBranch {
    std::string repo_path;
    std::string branch;
};
struct ConversationRoot {
    std::vector<std::string> message_ids;     // 1: the chat's JSON messages, in order
    std::vector<std::string> turn_ids;        // 8: its turns, in order
    std::vector<std::string> workspace_uris;  // 9
    std::vector<std::string> archive_ids;     // 13: what compactions summarised, oldest first
    std::vector<TrackedBranch> branches;      // 21: the ones with both texts
    std::optional<std::int64_t> started_ms;   // 26: epoch milliseconds
};
std::optional<ConversationRoot> decode_root(std::string_view bytes);

// A compaction's archive: the messages it summarised (1) and, when stored by id, the summary
// message (4).
struct SummaryArchive {
    std::vector<std::string> summarized_ids;
    std::optional<std::string> summary_message_id;
};
std::optional<SummaryArchive> decode_archive(std::string_view bytes);

// An agent turn (field 1 of a turn record): its user message (1), its steps (2), the request (3).
struct AgentTurn {
    std::string user_message_id;
    std::vector<std::string> step_ids;
    std::string request_id;
};
std::optional<AgentTurn> decode_turn(std::string_view bytes);

// When a turn's user message was sent and answered (fields 25 and 26), epoch milliseconds.
struct Span {
    std::optional<std::int64_t> started_ms;
    std::optional<std::int64_t> completed_ms;
};
std::optional<Span> decode_user_message_times(std::string_view bytes);

// One step of a turn: an assistant message (1: text, times 2 and 3), a tool call (2: call id
// 57, times 59 and 60) or reasoning (3: no times of its own).
struct Step {
    enum class Kind { Assistant, ToolCall, Thinking } kind = Kind::Assistant;
    std::string text;          // an assistant message's
    std::string tool_call_id;  // a tool call's
    Span span;
};
std::optional<Step> decode_step(std::string_view bytes);

// Lower-case hex of raw bytes.
std::string to_hex(std::string_view bytes);

}  // namespace tessaroke::providers::cursor::protobuf
