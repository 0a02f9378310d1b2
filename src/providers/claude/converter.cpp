#include "providers/claude/converter.h"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "providers/common/compaction.h"

namespace tessaroke::providers::claude::converter {
namespace {

namespace compaction = providers::common::compaction;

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
    case ClaudeEntryType::Summary:
        return MessageType::Meta;
    case ClaudeEntryType::System:
    case ClaudeEntryType::FileHistorySnapshot:
        break;
    }
    return std::nullopt;
}

// An empty or blank tool result would read as a missing one in the viewer.
template <class Result, class Block, class Text>
void fill_empty_results(std::variant<Text, std::vector<Block>>& content) {
    if (auto* blocks = std::get_if<std::vector<Block>>(&content)) {
        for (auto& block : *blocks) {
            if (auto* result = std::get_if<Result>(&block)) {
                if constexpr (std::is_same_v<Result, canonical::ToolResultView>) {
                    if (tessaroke::common::is_blank(result->text())) {
                        result->content = kNoOutput;
                    }
                } else if (tessaroke::common::is_blank(result->content)) {
                    result->content = kNoOutput;
                }
            }
        }
    }
}

// A message whose content does not read still says who wrote it, with which model and at what
// cost: the line stays, with empty content, so its usage and its time are not lost.
Result<MessageContent> unreadable_message(const types::ClaudeEntry& entry) {
    const nlohmann::json& message = *entry.message;
    if (!message.is_object()) {
        return fail("Failed to parse message content");
    }
    MessageContent content{types::text_member(entry.message, "role").value_or(std::string(types::to_string(entry.type))),
                           std::string(), types::text_member(entry.message, "model"), std::nullopt};
    if (const auto usage = message.find("usage"); usage != message.end() && !usage->is_null()) {
        if (auto read = canonical::read_token_usage(*usage)) {
            content.usage = *read;
        }
    }
    return content;
}

Result<MessageContent> message_of(const types::ClaudeEntry& entry, std::size_t& left_out) {
    if (!entry.message) {
        return MessageContent{"assistant", std::string(), std::nullopt, std::nullopt};
    }
    auto content = canonical::read_message_content(*entry.message, &left_out);
    if (!content) {
        return unreadable_message(entry);
    }
    fill_empty_results<canonical::ToolResultBlock>(content->content);
    return std::move(*content);
}

// The same from the fast reader's value; an error only says to go the strict way.
Result<canonical::MessageContentView> message_of(const types::ClaudeEntryView& entry, std::size_t&) {
    if (!entry.message) {
        return canonical::MessageContentView{"assistant", std::string_view(), std::nullopt, std::nullopt};
    }
    auto content = canonical::read_message_content_view(*entry.message);
    if (!content) {
        return fail("Failed to parse message content");
    }
    fill_empty_results<canonical::ToolResultView>(content->content);
    return std::move(*content);
}

// The reply a line belongs to: a reply split over several lines repeats it, and it is the only
// key of a reply where no request id is written (Bedrock, Vertex), so its usage is counted once.
template <class Entry>
auto message_id_of(const Entry& entry) {
    return types::text_member(entry.message, "id");
}

template <class Entry>
bool is_system(const Entry& entry, std::string_view subtype) {
    return entry.type == ClaudeEntryType::System && entry.subtype && *entry.subtype == subtype;
}

template <class Entry>
bool is_compaction_boundary(const Entry& entry) {
    return is_system(entry, "compact_boundary");
}

// The recap Claude Code writes for a user who comes back after a while.
template <class Entry>
bool is_away_summary(const Entry& entry) {
    return is_system(entry, "away_summary");
}

// What the tool says of a compaction: {"trigger": "auto"|"manual", "preTokens": n}.
compaction::Boundary boundary_of(const types::ClaudeEntry& entry) {
    compaction::Boundary boundary;
    if (!entry.compact_metadata || !entry.compact_metadata->is_object()) {
        return boundary;
    }
    const auto& facts = *entry.compact_metadata;
    if (const auto trigger = facts.find("trigger"); trigger != facts.end() && trigger->is_string()) {
        boundary.trigger = trigger->get<std::string>();
    }
    const auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const auto found = facts.find(key);
        if (found == facts.end() || !found->is_number_unsigned()) {
            return std::nullopt;
        }
        return found->get<std::uint64_t>();
    };
    boundary.pre_tokens = count("preTokens");
    boundary.post_tokens = count("postTokens");
    return boundary;
}

template <class Text>
std::optional<Text> parent_uuid_of(const std::optional<Text>& parent) {
    if (!parent || parent->empty() || *parent == "null") {
        return std::nullopt;
    }
    return parent;
}

// The meta line of a text Claude Code writes about the conversation rather than in it.
MessageContent meta_text(std::string_view text) {
    return MessageContent{std::string(compaction::kRole), std::string(text), std::nullopt, std::nullopt};
}

// One form of the entry into the same form of the message (ClaudeEntry into CanonicalMessage,
// ClaudeEntryView into MessageView): the same checks, the same fields.
template <class Message, class Entry>
Result<std::optional<Message>> convert_entry(const Entry& entry, std::size_t& left_out) {
    constexpr bool kTree = std::is_same_v<Entry, types::ClaudeEntry>;
    const bool boundary = is_compaction_boundary(entry);
    const bool recap = is_away_summary(entry);
    const bool summary = entry.type == ClaudeEntryType::Summary;
    if ((boundary || recap || summary) && !kTree) {
        return fail("a meta line of Claude Code's own is written the strict way");
    }
    const auto type = boundary || recap ? std::optional(MessageType::Meta) : canonical_type(entry.type);
    if (!type) {
        return std::optional<Message>();
    }
    Message message;
    if constexpr (kTree) {
        if (summary) {
            // A summary line has no id, time or session of its own: its id is made from what it
            // says, its time is left to the file's conversion (its neighbours'), its session too.
            if (!entry.summary) {
                return std::optional<Message>();
            }
            message.uuid = entry.uuid.value_or(
                tessaroke::common::name_based_uuid(fmt::format("claude-code summary\n{}", *entry.summary)));
            message.timestamp = entry.timestamp ? tessaroke::common::to_rfc3339_millis(*entry.timestamp).value_or(*entry.timestamp)
                                                : std::string();
            message.session_id = entry.session_id.value_or(std::string());
            message.message = meta_text(*entry.summary);
            message.is_meta = true;
            message.type = MessageType::Meta;
            message.provider = kProvider;
            return std::optional<Message>(std::move(message));
        }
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
    // Canonical lines carry their time in one form (SDK forks write microseconds).
    const bool timed_canonically = tessaroke::common::has_rfc3339_millis_form(*entry.timestamp);
    if (!timed_canonically && !kTree) {
        return fail("a time in another form is written the strict way");
    }
    if constexpr (kTree) {
        if (boundary) {
            message.message = meta_text(compaction::kBoundaryText);
        } else if (recap) {
            message.message = meta_text(entry.content.value_or(std::string()));
        } else {
            message.message = TRY(message_of(entry, left_out));
        }
    } else {
        message.message = TRY(message_of(entry, left_out));
    }
    message.uuid = *entry.uuid;
    message.timestamp = *entry.timestamp;
    if constexpr (kTree) {
        if (!timed_canonically) {
            // One that does not read at all is kept as written.
            message.timestamp = tessaroke::common::to_rfc3339_millis(*entry.timestamp).value_or(*entry.timestamp);
        }
    }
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
    if constexpr (kTree) {
        if (boundary || recap) {
            message.is_meta = true;
        }
        if (boundary) {
            message.provider_metadata = compaction::boundary_metadata(boundary_of(entry));
        }
        if (const auto id = message_id_of(entry)) {
            if (!message.provider_metadata) {
                message.provider_metadata = nlohmann::json::object();
            }
            (*message.provider_metadata)["messageId"] = *id;
        }
        // The metrics count compactions by the summary's mark; the viewer folds it under its
        // boundary.
        if (entry.is_compact_summary.value_or(false)) {
            compaction::mark_summary(message.provider_metadata);
        }
    } else {
        message.message_id = message_id_of(entry);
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

std::optional<std::optional<canonical::MessageView>> to_canonical_view(const types::ClaudeEntryView& entry) {
    std::size_t none = 0;  // what becomes a placeholder goes the strict way
    auto converted = convert_entry<canonical::MessageView>(entry, none);
    if (!converted) {
        return std::nullopt;
    }
    return std::move(*converted);
}

}  // namespace tessaroke::providers::claude::converter

namespace tessaroke::providers::claude::types {

canonical::converter::Conversion ClaudeEntry::to_canonical() const { return converter::to_canonical(*this); }

}  // namespace tessaroke::providers::claude::types
