#pragma once
// The canonical message: the one form every provider converts its session records into, its
// exact line and file bytes, and the strict readers of a message's content.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::providers::canonical {

enum class MessageType { User = 0, Assistant = 1, Meta = 2 };

// "user", "assistant", "meta".
std::string_view to_string(MessageType type);

struct TokenUsage {
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;

    bool operator==(const TokenUsage&) const = default;
};

struct TextBlock {
    std::string text;
    bool operator==(const TextBlock&) const = default;
};
struct ToolUseBlock {
    std::string id;
    std::string name;
    nlohmann::json input;  // generic value: members in ascending byte order of their names
    bool operator==(const ToolUseBlock&) const = default;
};
struct ToolResultBlock {
    std::string tool_use_id;
    std::string content;
    std::optional<bool> is_error;
    bool operator==(const ToolResultBlock&) const = default;
};
struct ThinkingBlock {
    std::string thinking;
    bool operator==(const ThinkingBlock&) const = default;
};

// Tagged "text", "tool_use", "tool_result", "thinking", in this index order.
using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock>;

// A plain text, or a (possibly empty) list of blocks.
using ContentValue = std::variant<std::string, std::vector<ContentBlock>>;

struct MessageContent {
    std::string role;
    ContentValue content;
    std::optional<std::string> model;
    std::optional<TokenUsage> usage;

    bool operator==(const MessageContent&) const = default;
};

// One line of a transcript. Field order is the key order of the line.
struct CanonicalMessage {
    std::string uuid;
    std::string timestamp;  // RFC 3339 as the provider wrote it; never parsed here
    MessageType type = MessageType::User;
    std::string session_id;  // "sessionId"
    std::string provider;
    std::optional<std::string> cwd;
    std::optional<std::string> git_branch;   // "gitBranch"
    std::optional<std::string> version;
    std::optional<std::string> parent_uuid;  // "parentUuid"
    std::optional<bool> is_sidechain;        // "isSidechain"
    std::optional<std::string> user_type;    // "userType"
    MessageContent message;
    std::optional<nlohmann::json> provider_metadata;  // "providerMetadata"; present null is written null
    std::optional<bool> is_meta;                      // "isMeta"
    std::optional<std::string> request_id;            // "requestId"
    std::optional<nlohmann::json> tool_use_result;    // "toolUseResult"

    bool operator==(const CanonicalMessage&) const = default;
};

// --- Writing -----------------------------------------------------------------------------

// One compact JSON object, no line feed. Fails only for texts that are not valid UTF-8.
Result<std::string> to_line(const CanonicalMessage& message);
// The same line appended to `out`, with no tree built on the way; on failure `out` is as it was.
Result<void> append_line(const CanonicalMessage& message, std::string& out);
// The line, or nothing when it cannot be written (the message is then left out of its file).
std::optional<std::string> to_line_lenient(const CanonicalMessage& message);

// Lines joined by one "\n", none after the last; no lines give the empty text.
std::string join_lines(const std::vector<std::string>& lines);
// The whole transcript text; the first message that cannot be written fails it.
Result<std::string> to_transcript(const std::vector<CanonicalMessage>& messages);
// The whole transcript text without the messages that cannot be written.
std::string to_transcript_lenient(const std::vector<CanonicalMessage>& messages);

// Replaces the file whole (temporary file in the same folder, then rename): a reader sees the
// old transcript or the new one, never half of one. Returns the size written in bytes.
Result<std::uint64_t> write_transcript_file(const std::filesystem::path& path, std::string_view content);

// --- Reading -----------------------------------------------------------------------------
// Error texts are the reader's own ("missing field `role`", "data did not match any variant
// of untagged enum ContentValue", ...); nothing partial is ever returned.
//
// Blocks of kinds the model has no place for stand as a placeholder where they were, rather
// than making the whole content unreadable: an image or document as a text ("[Image:
// image/png, 41.2 KB]"), redacted thinking as the thinking "[redacted thinking]", a server
// tool's call and result as a tool_use and a tool_result with its query and text. An image or
// document in a tool result's list becomes its placeholder line in the result's text. `left_out`,
// when given, is increased by the number of placeholders made. A block of any other unknown
// kind still makes the content unreadable.

// Whether a block tagged `tag` is one the model has no place for and so becomes a placeholder.
bool is_left_out_block_kind(std::string_view tag);

Result<MessageContent> read_message_content(const nlohmann::json& value, std::size_t* left_out = nullptr);
Result<ContentValue> read_content_value(const nlohmann::json& value, std::size_t* left_out = nullptr);
// One block; a kind that is left out in a list is an unknown variant here.
Result<ContentBlock> read_content_block(const nlohmann::json& value, std::size_t* left_out = nullptr);
Result<TokenUsage> read_token_usage(const nlohmann::json& value);
// The strict JSON reader, then read_message_content.
Result<MessageContent> parse_message_content(std::string_view json_text);

}  // namespace tessaroke::providers::canonical
