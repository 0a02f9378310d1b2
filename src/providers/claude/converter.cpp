#include "providers/claude/converter.h"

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

Result<MessageContent> message_of(const types::ClaudeEntry& entry, std::size_t& left_out) {
    if (!entry.message) {
        return MessageContent{"assistant", std::string(), std::nullopt, std::nullopt};
    }
    auto content = canonical::read_message_content(*entry.message, &left_out);
    if (!content) {
        return fail("Failed to parse message content");
    }
    // An empty tool result would read as a missing one in the viewer.
    if (auto* blocks = std::get_if<std::vector<canonical::ContentBlock>>(&content->content)) {
        for (auto& block : *blocks) {
            if (auto* result = std::get_if<canonical::ToolResultBlock>(&block); result && result->content.empty()) {
                result->content = kNoOutput;
            }
        }
    }
    return std::move(*content);
}

std::optional<std::string> parent_uuid_of(const std::optional<std::string>& parent) {
    if (!parent || parent->empty() || *parent == "null") {
        return std::nullopt;
    }
    return parent;
}

}  // namespace

canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry) {
    std::size_t left_out = 0;
    return to_canonical(entry, left_out);
}

canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry, std::size_t& left_out) {
    const auto type = canonical_type(entry.type);
    if (!type) {
        return std::optional<CanonicalMessage>();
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
    CanonicalMessage message;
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
    // The summary an automatic compaction leaves is the only trace of it once its boundary
    // line is dropped; the metrics count compactions by this mark.
    if (entry.is_compact_summary.value_or(false)) {
        message.provider_metadata = nlohmann::json{{"isCompactSummary", true}};
    }
    return std::optional<CanonicalMessage>(std::move(message));
}

}  // namespace tessaroke::providers::claude::converter

namespace tessaroke::providers::claude::types {

canonical::converter::Conversion ClaudeEntry::to_canonical() const { return converter::to_canonical(*this); }

}  // namespace tessaroke::providers::claude::types
