#include "providers/claude/converter.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "providers/common/compaction.h"
#include "providers/common/outcome.h"

namespace tessaroke::providers::claude::converter {
namespace {

namespace compaction = providers::common::compaction;
namespace outcome = providers::common::outcome;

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

// The message read block by block when it does not read whole: each block that does not read
// is left out, and said in `notes`, rather than the whole content. Nothing when the message
// fails for another reason, or when no block reads.
Result<MessageContent> message_keeping_blocks(const types::ClaudeEntry& entry, LineNotes& notes) {
    const nlohmann::json& message = *entry.message;
    const auto blocks = message.is_object() ? message.find("content") : message.end();
    if (!message.is_object() || blocks == message.end() || !blocks->is_array()) {
        return fail("not a list of blocks");
    }
    std::vector<canonical::ContentBlock> kept;
    std::vector<std::string> unread;
    std::size_t left_out = 0;
    for (const auto& block : *blocks) {
        // One block at a time, so that a placeholder is made as it is in a whole list.
        auto read = canonical::read_content_value(nlohmann::json::array({block}), &left_out);
        if (read) {
            auto& one = std::get<std::vector<canonical::ContentBlock>>(*read);
            kept.insert(kept.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
        } else {
            const auto alone = canonical::read_content_block(block);
            unread.push_back(fmt::format("block {}: {}", kept.size() + unread.size() + 1,
                                         alone ? read.error() : alone.error()));
        }
    }
    if (kept.empty()) {
        return fail("no block reads");
    }
    nlohmann::json rest = message;
    rest["content"] = nlohmann::json::array();
    auto content = TRY(canonical::read_message_content(rest));
    content.content = std::move(kept);
    notes.left_out += left_out;
    notes.unreadable_blocks.insert(notes.unreadable_blocks.end(), std::make_move_iterator(unread.begin()),
                                   std::make_move_iterator(unread.end()));
    return content;
}

Result<MessageContent> message_of(const types::ClaudeEntry& entry, LineNotes& notes) {
    if (!entry.message) {
        return MessageContent{"assistant", std::string(), std::nullopt, std::nullopt};
    }
    // A block that does not read (a tool call without its id, a kind nobody here knows) costs
    // that block: the caller says which.
    auto content = canonical::read_message_content(*entry.message, &notes.left_out);
    if (!content) {
        content = message_keeping_blocks(entry, notes);
    }
    if (!content) {
        return unreadable_message(entry);
    }
    fill_empty_results<canonical::ToolResultBlock>(content->content);
    return std::move(*content);
}

// The same from the fast reader's value; an error only says to go the strict way.
Result<canonical::MessageContentView> message_of(const types::ClaudeEntryView& entry, LineNotes&) {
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

// A model call that failed; Claude Code retries it and says so in such a line.
template <class Entry>
bool is_api_error(const Entry& entry) {
    return is_system(entry, "api_error");
}

// Texts Claude Code writes into the person's side of the conversation: a background task's
// notice, a local command's output, the file the IDE has open.
constexpr std::array<std::string_view, 4> kToolTextMarks{"<task-notification>", "<local-command-stdout>",
                                                          "<local-command-stderr>", "<ide_opened_file>"};

bool is_tool_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return false;
    }
    text.remove_prefix(first);
    return std::any_of(kToolTextMarks.begin(), kToolTextMarks.end(),
                       [&](std::string_view mark) { return text.starts_with(mark); });
}

// Whether a user line's content holds such a text: all of it (`whole`), or a block of it.
template <class Text, class Block>
bool holds_tool_text(const std::variant<Text, std::vector<Block>>& content, bool whole) {
    if (const auto* text = std::get_if<Text>(&content)) {
        return is_tool_text(*text);
    }
    const auto& blocks = std::get<std::vector<Block>>(content);
    std::size_t texts = 0;
    std::size_t tool = 0;
    for (const auto& block : blocks) {
        if (const auto* part = std::get_if<std::conditional_t<std::is_same_v<Text, std::string>, canonical::TextBlock,
                                                              canonical::TextView>>(&block)) {
            ++texts;
            tool += is_tool_text(part->text) ? 1 : 0;
        } else if (whole) {
            return false;  // a tool result or such: the line is not the tool's text alone
        }
    }
    return whole ? texts > 0 && tool == texts : tool > 0;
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

// The first non-blank text of a content.
std::optional<std::string> first_text(const canonical::ContentValue& content) {
    if (const auto* text = std::get_if<std::string>(&content)) {
        return tessaroke::common::is_blank(*text) ? std::nullopt : std::optional(*text);
    }
    for (const auto& block : std::get<std::vector<canonical::ContentBlock>>(content)) {
        if (const auto* part = std::get_if<canonical::TextBlock>(&block); part && !tessaroke::common::is_blank(part->text)) {
            return part->text;
        }
    }
    return std::nullopt;
}

// Why the call failed: the line's own text, else what its error (or the error's cause) says,
// looked for down the API's nesting ({"error": {"error": {"message": ...}}}).
std::string failure_reason_of(const types::ClaudeEntry& entry) {
    if (entry.content && !tessaroke::common::is_blank(*entry.content)) {
        return *entry.content;
    }
    const nlohmann::json facts = entry.failure.value_or(nlohmann::json::object());
    for (const char* key : {"error", "cause"}) {
        const auto found = facts.find(key);
        const nlohmann::json* value = found == facts.end() ? nullptr : &*found;
        for (int depth = 0; value != nullptr && depth < 3; ++depth) {
            if (auto reason = outcome::failure_reason(*value)) {
                return std::move(*reason);
            }
            const auto inner = value->is_object() ? value->find("error") : value->end();
            value = value->is_object() && inner != value->end() ? &*inner : nullptr;
        }
    }
    return "API error";
}

// One form of the entry into the same form of the message (ClaudeEntry into CanonicalMessage,
// ClaudeEntryView into MessageView): the same checks, the same fields.
template <class Message, class Entry>
Result<std::optional<Message>> convert_entry(const Entry& entry, LineNotes& notes) {
    constexpr bool kTree = std::is_same_v<Entry, types::ClaudeEntry>;
    const bool boundary = is_compaction_boundary(entry);
    const bool recap = is_away_summary(entry);
    const bool summary = entry.type == ClaudeEntryType::Summary;
    const bool api_error = is_api_error(entry);
    if ((boundary || recap || summary || api_error) && !kTree) {
        return fail("a meta line of Claude Code's own is written the strict way");
    }
    const auto type =
        boundary || recap || api_error ? std::optional(MessageType::Meta) : canonical_type(entry.type);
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
        } else if (recap || api_error) {
            message.message = meta_text(entry.content.value_or(std::string()));
        } else {
            message.message = TRY(message_of(entry, notes));
        }
    } else {
        message.message = TRY(message_of(entry, notes));
        if (entry.type == ClaudeEntryType::User && holds_tool_text(message.message.content, false)) {
            return fail("a text the tool wrote is written the strict way");
        }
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
        // Texts the tool wrote are no prompt of the person's, whatever side they are written on.
        if (entry.is_compact_summary.value_or(false)) {
            compaction::mark_summary(message.provider_metadata);
            message.type = MessageType::Meta;
            message.is_meta = true;
        } else if (entry.type == ClaudeEntryType::User &&
                   (entry.origin_kind == "task-notification" || entry.prompt_source == "system" ||
                    holds_tool_text(message.message.content, true))) {
            message.type = MessageType::Meta;
            message.is_meta = true;
        }
        if (api_error) {
            outcome::mark_failed_reply(message, failure_reason_of(entry),
                                       entry.failure.value_or(nlohmann::json::object()));
        } else if (entry.type == ClaudeEntryType::Assistant && entry.is_api_error_message.value_or(false)) {
            // Claude Code's stand-in for a reply it could not get: "API Error: ...".
            outcome::mark_failed_reply(message, first_text(message.message.content).value_or("API Error"),
                                       nlohmann::json{{"isApiErrorMessage", true}});
        }
    } else {
        message.message_id = message_id_of(entry);
    }
    return std::optional<Message>(std::move(message));
}

}  // namespace

canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry) {
    LineNotes notes;
    return to_canonical(entry, notes);
}

canonical::converter::Conversion to_canonical(const types::ClaudeEntry& entry, LineNotes& notes) {
    return convert_entry<CanonicalMessage>(entry, notes);
}

std::optional<CanonicalMessage> take_tool_text(CanonicalMessage& line) {
    auto* blocks = std::get_if<std::vector<canonical::ContentBlock>>(&line.message.content);
    if (line.type != MessageType::User || blocks == nullptr || !holds_tool_text(line.message.content, false)) {
        return std::nullopt;
    }
    std::vector<canonical::ContentBlock> kept;
    std::vector<canonical::ContentBlock> taken;
    for (auto& block : *blocks) {
        const auto* text = std::get_if<canonical::TextBlock>(&block);
        (text != nullptr && is_tool_text(text->text) ? taken : kept).push_back(std::move(block));
    }
    CanonicalMessage tool = line;
    tool.uuid = tessaroke::common::name_based_uuid(fmt::format("claude-code tool text\n{}", line.uuid));
    tool.type = MessageType::Meta;
    tool.is_meta = true;
    tool.message.content = std::move(taken);
    tool.message.usage.reset();
    tool.tool_use_result.reset();
    line.message.content = std::move(kept);
    return tool;
}

std::optional<std::optional<canonical::MessageView>> to_canonical_view(const types::ClaudeEntryView& entry) {
    LineNotes none;  // what becomes a placeholder goes the strict way
    auto converted = convert_entry<canonical::MessageView>(entry, none);
    if (!converted || !none.unreadable_blocks.empty()) {
        return std::nullopt;
    }
    return std::move(*converted);
}

}  // namespace tessaroke::providers::claude::converter

namespace tessaroke::providers::claude::types {

canonical::converter::Conversion ClaudeEntry::to_canonical() const { return converter::to_canonical(*this); }

}  // namespace tessaroke::providers::claude::types
