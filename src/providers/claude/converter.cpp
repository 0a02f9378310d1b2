#include "providers/claude/converter.h"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessaroke::providers::claude::converter {
namespace {

using canonical::CanonicalMessage;
using canonical::MessageContent;
using canonical::MessageType;
using types::ClaudeEntryType;

constexpr std::string_view kProvider = "claude-code";
constexpr std::string_view kNoOutput = "(no output)";

std::optional<MessageType> canonical_type(ClaudeEntryType type) {
    switch (type) {
    case ClaudeEntryType::User:
        return MessageType::User;
    case ClaudeEntryType::Assistant:
        return MessageType::Assistant;
    case ClaudeEntryType::Meta:
        return MessageType::Meta;
    case ClaudeEntryType::System:
    case ClaudeEntryType::FileHistorySnapshot:
    case ClaudeEntryType::Summary:
        break;
    }
    return std::nullopt;
}

// An empty tool result would read as a missing one in the viewer.
template <class Result, class Block, class Text>
void fill_empty_results(std::variant<Text, std::vector<Block>>& content) {
    if (auto* blocks = std::get_if<std::vector<Block>>(&content)) {
        for (auto& block : *blocks) {
            if (auto* result = std::get_if<Result>(&block)) {
                if constexpr (std::is_same_v<Result, canonical::ToolResultView>) {
                    if (result->text().empty()) {
                        result->content = kNoOutput;
                    }
                } else if (result->content.empty()) {
                    result->content = kNoOutput;
                }
            }
        }
    }
}

Result<MessageContent> message_of(const types::ClaudeEntry& entry, std::size_t& left_out) {
    if (!entry.message) {
        return MessageContent{"assistant", std::string(), std::nullopt, std::nullopt};
    }
    auto content = canonical::read_message_content(*entry.message, &left_out);
    if (!content) {
        return fail("Failed to parse message content");
    }
    fill_empty_results<canonical::ToolResultBlock>(content->content);
    return std::move(*content);
}

// The same from the fast reader's value; an error only says to go the strict way.
Result<canonical::MessageContentView> message_of(const types::ClaudeEntryView& entry, std::size_t& left_out) {
    if (!entry.message) {
        return canonical::MessageContentView{"assistant", std::string_view(), std::nullopt, std::nullopt};
    }
    auto content = canonical::read_message_content_view(*entry.message, &left_out);
    if (!content) {
        return fail("Failed to parse message content");
    }
    fill_empty_results<canonical::ToolResultView>(content->content);
    return std::move(*content);
}

template <class Text>
std::optional<Text> parent_uuid_of(const std::optional<Text>& parent) {
    if (!parent || parent->empty() || *parent == "null") {
        return std::nullopt;
    }
    return parent;
}

// One form of the entry into the same form of the message (ClaudeEntry into CanonicalMessage,
// ClaudeEntryView into MessageView): the same checks, the same fields.
template <class Message, class Entry>
Result<std::optional<Message>> convert_entry(const Entry& entry, std::size_t& left_out) {
    const auto type = canonical_type(entry.type);
    if (!type) {
        return std::optional<Message>();
    }
    if (!entry.uuid) {
        return fail("Missing uuid in Claude entry");
    }
    if (!entry.timestamp) {
        return fail("Missing timestamp in Claude entry");
    }
    if (!entry.session_id) {
        return fail("Missing sessionId in Claude entry");
    }
    Message message;
    message.message = TRY(message_of(entry, left_out));
    message.uuid = *entry.uuid;
    message.timestamp = *entry.timestamp;
    message.type = *type;
    message.session_id = *entry.session_id;
    message.provider = kProvider;
    message.cwd = entry.cwd;
    message.git_branch = entry.git_branch;
    message.version = entry.version;
    message.parent_uuid = parent_uuid_of(entry.parent_uuid);
    message.is_sidechain = entry.is_sidechain;
    message.user_type = entry.user_type;
    message.is_meta = entry.is_meta;
    message.request_id = entry.request_id;
    message.tool_use_result = entry.tool_use_result;
    if constexpr (std::is_same_v<Entry, types::ClaudeEntry>) {
        // The summary an automatic compaction leaves is the only trace of it once its boundary
        // line is dropped; the metrics count compactions by this mark.
        if (entry.is_compact_summary.value_or(false)) {
            message.provider_metadata = nlohmann::json{{"isCompactSummary", true}};
        }
    }
    return std::optional<Message>(std::move(message));
}

}  // namespace

canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry) {
    std::size_t left_out = 0;
    return to_canonical(entry, left_out);
}

canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry, std::size_t& left_out) {
    return convert_entry<CanonicalMessage>(entry, left_out);
}

std::optional<std::optional<canonical::MessageView>> to_canonical_view(const types::ClaudeEntryView& entry,
                                                                       std::size_t& left_out) {
    std::size_t skipped = 0;
    auto converted = convert_entry<canonical::MessageView>(entry, skipped);
    if (!converted) {
        return std::nullopt;
    }
    left_out += skipped;
    return std::move(*converted);
}

}  // namespace tessaroke::providers::claude::converter

namespace tessaroke::providers::claude::types {

canonical::converter::Conversion ClaudeEntry::to_canonical() const { return converter::to_canonical(*this); }

}  // namespace tessaroke::providers::claude::types
