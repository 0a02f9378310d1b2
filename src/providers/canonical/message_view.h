#pragma once
// The canonical message as views into a line read by the fast reader (common/fast_json), so a
// converter writes the line straight from the parser's values: no tree, no copies of texts.
// Field for field what CanonicalMessage and its content hold.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "providers/canonical/message.h"

namespace tessaroke::providers::canonical {

struct TextView {
    std::string_view text;
};
struct ToolUseView {
    std::string_view id;
    std::string_view name;
    simdjson::dom::element input;  // written as a generic value
};
struct ToolResultView {
    std::string_view tool_use_id;
    // One text as written, or the texts of a list joined here.
    std::variant<std::string_view, std::string> content;
    std::optional<bool> is_error;

    std::string_view text() const {
        return std::visit([](const auto& content) { return std::string_view(content); }, content);
    }
};
struct ThinkingView {
    std::string_view thinking;
};

using ContentBlockView = std::variant<TextView, ToolUseView, ToolResultView, ThinkingView>;
using ContentValueView = std::variant<std::string_view, std::vector<ContentBlockView>>;

struct MessageContentView {
    std::string_view role;
    ContentValueView content;
    std::optional<std::string_view> model;
    std::optional<TokenUsage> usage;
};

struct MessageView {
    std::string_view uuid;
    std::string_view timestamp;
    MessageType type = MessageType::User;
    std::string_view session_id;
    std::string_view provider;
    std::optional<std::string_view> cwd;
    std::optional<std::string_view> git_branch;
    std::optional<std::string_view> version;
    std::optional<std::string_view> parent_uuid;
    std::optional<bool> is_sidechain;
    std::optional<std::string_view> user_type;
    MessageContentView message;
    std::optional<simdjson::dom::element> provider_metadata;
    // Written as the providerMetadata {"messageId": ...} when `provider_metadata` is absent.
    std::optional<std::string_view> message_id;
    // Written as it is as the providerMetadata when neither of the two above is given: compact
    // JSON made with append_json_text and append_generic_value.
    std::optional<std::string_view> provider_metadata_json;
    std::optional<bool> is_meta;
    std::optional<std::string_view> request_id;
    std::optional<simdjson::dom::element> tool_use_result;
};

// What read_message_content gives for the same value, as views. Nothing when that reader would
// refuse the value, for the forms only it reads (the array form of a record, a block kind given
// by its number), or for content that becomes a placeholder (an image, a server tool's call):
// the caller goes the strict way then, which gives the value or its error text.
std::optional<MessageContentView> read_message_content_view(simdjson::dom::element value);

// A text as the line writer quotes it, and a value of the fast reader as it writes a generic
// value (members in ascending byte order of their names, as the tree writer prints them): for
// a converter that makes a member's JSON itself.
void append_json_text(std::string& out, std::string_view text);
void append_generic_value(std::string& out, simdjson::dom::element value);

// Appends the bytes append_line writes for the same message. False, with `out` as it was, for
// a text that is not UTF-8, whose error text only the strict way gives.
bool append_view_line(const MessageView& message, std::string& out);

}  // namespace tessaroke::providers::canonical
