/*
 * Turns one stored chat blob, either a JSON message or a protobuf blob, into canonical messages. A
 * caller has two ways in: to_canonical gives at most one message per blob, while
 * to_canonical_split builds on it and breaks a blob of mixed content into a run of messages
 * through the Splitter. JSON content goes through parse_content_array, which normalises the
 * different spellings of parts into blocks; protobuf blocks go through canonical_block. Ids and
 * times are computed from the blob's own fields where it carries none, so the order of messages
 * within a blob matters: their position is part of their id.
 */
#include "providers/cursor/converter.h"

#include <array>
#include <functional>
#include <limits>
#include <type_traits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/json.h"
#include "common/time.h"
#include "common/uuid.h"
#include "providers/common/compaction.h"
#include "providers/common/json_lookup.h"
#include "providers/common/placeholders.h"

namespace tessaroke::providers::cursor::converter {
namespace {

namespace placeholders = providers::common::placeholders;
namespace compaction = providers::common::compaction;
namespace lookup = providers::common::json_lookup;
using json = nlohmann::json;
using canonical::ContentBlock;
using canonical::TextBlock;
using canonical::ThinkingBlock;
using canonical::ToolResultBlock;
using canonical::ToolUseBlock;
using Blocks = std::vector<ContentBlock>;

constexpr std::string_view kProvider = "cursor";
// Put in place of an empty tool output on each path that builds a result block, so a result can be
// told from a call that was never answered.
constexpr std::string_view kNoOutput = "(no output)";
// The range of date-times that RFC 3339 text can carry: years 0001 to 9999.
constexpr std::int64_t kMinMillis = -62135596800000;
// Both ends count as valid in the checks below.
constexpr std::int64_t kMaxMillis = 253402300799999;

// The result is a view into the argument, so the text behind it must outlive it. Text of nothing
// but whitespace gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The blocks Cursor puts around a prompt to give the model context; a user message made only of
// them was not typed by the user.
constexpr std::array<std::string_view, 4> kContextTags{"user_info", "rules", "git_status", "system_reminder"};

// Peels one known block off the front per round and trims what is left, until nothing remains or
// something else shows up. "<rules>a</rules> <git_status>b</git_status>" leaves the second block,
// then nothing, and gives true; "<rules>a</rules> fix it" leaves "fix it", which opens no known
// tag, and gives false.
bool is_context_only(std::string_view text) {
    text = trim(text);
    // Without this a blank message would skip the loop and count as context.
    if (text.empty()) {
        return false;
    }
    while (!text.empty()) {
        bool matched = false;
        for (const auto tag : kContextTags) {
            const std::string open = fmt::format("<{}>", tag);
            const std::string close = fmt::format("</{}>", tag);
            if (!text.starts_with(open)) {
                continue;
            }
            // The search starts after the opening tag, and the first closing tag ends the block. A
            // block that is never closed makes the whole message count as typed.
            const auto end = text.find(close, open.size());
            if (end == std::string_view::npos) {
                return false;
            }
            text = trim(text.substr(end + close.size()));
            matched = true;
            break;
        }
        if (!matched) {
            return false;
        }
    }
    return true;
}

// The typed prompt without the `<user_query>` tags Cursor wraps it in.
std::string without_query_tags(std::string_view text) {
    // This piece is common to the opening and the closing tag, so one search covers both. Text
    // without it comes back exactly as it was, outer whitespace included; only text that gets past
    // here is trimmed.
    if (text.find("user_query>") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    constexpr std::array<std::string_view, 2> kTags{"<user_query>", "</user_query>"};
    while (!text.empty()) {
        std::size_t at = std::string_view::npos;
        std::size_t length = 0;
        for (const auto tag : kTags) {
            // Picks whichever tag comes first. npos is the largest value, so a tag that is not
            // found can never win. Tags need not pair up: each is cut out on its own, and
            // "<user_query>\nhi\n</user_query>" becomes "\nhi\n", then "hi" after the trim.
            if (const auto found = text.find(tag); found < at) {
                at = found;
                length = tag.size();
            }
        }
        if (at == std::string_view::npos) {
            out += text;
            break;
        }
        out += text.substr(0, at);
        text.remove_prefix(at + length);
    }
    return std::string(trim(out));
}

// The text of a content that holds nothing but text: a string, or text parts joined.
std::optional<std::string> only_text(const json& content) {
    if (content.is_string()) {
        return content.get<std::string>();
    }
    if (!content.is_array()) {
        return std::nullopt;
    }
    std::string joined;
    for (const auto& part : content) {
        const std::string* text = lookup::text(part, "text");
        // One part of another kind rejects the whole content, so a message with an image beside
        // its context blocks is not taken for context.
        if (!text || !lookup::text_is(part, "type", "text")) {
            return std::nullopt;
        }
        joined += *text;
        // Also added after the last part; is_context_only trims it away.
        joined += '\n';
    }
    return joined;
}

// A JSON message's type: its tool messages carry results, which the user side sends.
MessageType type_of_role(std::string_view role) {
    if (role == "assistant") return MessageType::Assistant;
    if (role == "user" || role == "tool") return MessageType::User;
    return MessageType::Meta;
}

// Differs from type_of_role for "tool": here it is Meta, because results in a protobuf blob are
// given the user type block by block when the blob is split.
MessageType type_of_blob_role(std::string_view role) {
    if (role == "assistant") return MessageType::Assistant;
    if (role == "user") return MessageType::User;
    return MessageType::Meta;
}

// The text of a tool's output: a text as it is, a {type, value} output by its value, anything
// else as compact JSON; nothing gives "(no output)".
std::string output_text(const json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (const json* inner = lookup::member(value, "value"); inner && lookup::member(value, "type")) {
        // Both keys must be there for the object to be unwrapped. {"type":"text","value":"ok"}
        // gives ok, while {"value":"ok"} alone is kept as its whole JSON text.
        text = inner->is_string() ? inner->get<std::string>() : tessaroke::common::dump_compact(*inner);
    } else {
        text = tessaroke::common::dump_compact(value);
    }
    return text.empty() ? std::string(kNoOutput) : text;
}

// Plain and reasoning parts of a text, cut at "<think>" and "</think>".
void add_text_parts(std::string_view text, Blocks& blocks) {
    // Blocks are appended in reading order, each trimmed: "a<think>b</think>c" gives text a,
    // reasoning b, text c. A closing marker with no opening one before it stays in the text.
    constexpr std::string_view kOpen = "<think>";
    constexpr std::string_view kClose = "</think>";
    while (true) {
        const auto open = text.find(kOpen);
        if (open == std::string_view::npos) {
            if (const auto plain = trim(text); !plain.empty()) {
                blocks.push_back(TextBlock{std::string(plain)});
            }
            return;
        }
        if (const auto before = trim(text.substr(0, open)); !before.empty()) {
            blocks.push_back(TextBlock{std::string(before)});
        }
        const auto inside = open + kOpen.size();
        const auto close = text.find(kClose, inside);
        if (close == std::string_view::npos) {
            // Still thinking when the text was stored: what follows the marker is reasoning.
            if (const auto rest = trim(text.substr(inside)); !rest.empty()) {
                blocks.push_back(ThinkingBlock{std::string(rest)});
            }
            return;
        }
        blocks.push_back(ThinkingBlock{std::string(trim(text.substr(inside, close - inside)))});
        // Carries on behind the closing marker, so a text may hold several reasoning stretches.
        text = text.substr(close + kClose.size());
    }
}

// A tool result element: the call it answers ("tool_use_id", or "toolCallId" as Cursor writes
// it) and its output ("content", "result" or "output").
std::optional<ToolResultBlock> tool_result_of(const json& element) {
    const std::string* id = lookup::text(element, "tool_use_id");
    if (!id) {
        id = lookup::text(element, "toolCallId");
    }
    const json* output = lookup::member(element, "content");
    if (!output) output = lookup::member(element, "result");
    if (!output) output = lookup::member(element, "output");
    // A result is of use only with both the call it belongs to and an output; with either one
    // absent the element is dropped by the callers.
    if (!id || !output) {
        return std::nullopt;
    }
    ToolResultBlock block{*id, output_text(*output), std::nullopt};
    // A flag that is absent or not a boolean leaves is_error unset, which is kept apart from an
    // explicit false.
    if (const json* flag = lookup::member(element, "is_error"); flag && flag->is_boolean()) {
        block.is_error = flag->get<bool>();
    }
    return block;
}

// The media type an AI SDK part names ("mediaType", or "mimeType" in older writers).
std::string media_type_of(const json& element) {
    for (const char* key : {"mediaType", "mimeType"}) {
        if (const std::string* type = lookup::text(element, key)) {
            return *type;
        }
    }
    // Empty means the part names no type; payload_size may still fill it in from a data: address.
    return {};
}

// The size of a part's inline bytes: base64 text, a data: address, or the {"__type":
// "Uint8Array","hex":...} form Cursor stores bytes in. An address elsewhere has none.
std::optional<std::uint64_t> payload_size(const json* data, std::string& media_type) {
    if (!data) {
        return std::nullopt;
    }
    if (data->is_string()) {
        const auto& text = data->get_ref<const std::string&>();
        if (auto url = placeholders::read_data_url(text)) {
            // A type named by the part itself wins over the one in the address.
            if (media_type.empty()) {
                media_type = url->media_type;
            }
            return url->bytes;
        }
        // Base64 has no colon, so this cannot reject real payload text. It has to come after the
        // data: check and before the size is computed, or a remote address would be measured as if
        // it were base64.
        if (text.find("://") != std::string::npos) {
            return std::nullopt;
        }
        return placeholders::base64_decoded_size(text);
    }
    if (data->is_object()) {
        if (const std::string* hex = lookup::text(*data, "hex")) {
            // Two hex digits stand for one byte: "89504e47" has 8 digits and gives 4.
            return hex->size() / 2;
        }
    }
    if (data->is_array()) {
        // A plain array holds one element per byte.
        return data->size();
    }
    return std::nullopt;
}

// "[Image: image/png, 41.2 KB]" for an image part, "[File: a.pdf (application/pdf), 1.0 KB]"
// for a file part; never the bytes themselves.
std::string media_placeholder(const json& element, bool image) {
    std::string media_type = media_type_of(element);
    const json* data = lookup::member(element, image ? "image" : "data");
    // Must run before the placeholder is built, since it can change media_type, which is passed by
    // reference.
    const auto size = payload_size(data, media_type);
    if (image) {
        return placeholders::media(media_type, size, "Image");
    }
    if (const std::string* name = lookup::text(element, "filename")) {
        return placeholders::file(*name, media_type, size);
    }
    return placeholders::media(media_type, size);
}

// Accepts a null type and answers false, so the result of a lookup can be passed straight in.
bool is_tool_result_type(const std::string* type) {
    return type && (*type == "tool-result" || *type == "tool_result");
}

// Gives the simplest form that holds the content: no blocks become an empty string and a lone text
// block becomes a plain string. A lone block of another kind stays in a list, because a string
// could not say what kind it was.
ContentValue content_of(Blocks blocks) {
    if (blocks.empty()) {
        return std::string();
    }
    if (blocks.size() == 1 && std::holds_alternative<TextBlock>(blocks.front())) {
        return std::move(std::get<TextBlock>(blocks.front()).text);
    }
    return blocks;
}

// Role "tool": its tool-result parts, each keyed by the call it answers; without any, its texts
// joined as one result of the message.
ContentValue tool_message_content(const json& elements, std::string_view message_id) {
    Blocks results;
    for (const auto& element : elements) {
        if (element.is_object() && is_tool_result_type(lookup::text(element, "type"))) {
            if (auto block = tool_result_of(element)) {
                results.push_back(std::move(*block));
            }
        }
    }
    // Once one usable result is found, texts beside the results are left out.
    if (!results.empty()) {
        return results;
    }
    std::string joined;
    bool any = false;
    for (const auto& element : elements) {
        if (const std::string* text = element.is_object() ? lookup::text(element, "text") : nullptr) {
            if (any) joined += '\n';
            joined += *text;
            any = true;
        }
    }
    // Having no text part at all differs from having only empty ones: the first gives empty
    // content, the second a result that reads "(no output)".
    if (!any) {
        return std::string();
    }
    // No part names a call here, so the message's own id stands in for the call id.
    return Blocks{ToolResultBlock{std::string(message_id), joined.empty() ? std::string(kNoOutput) : joined, std::nullopt}};
}

// --- Builders ----------------------------------------------------------------------------------

CanonicalMessage base_message(std::string uuid, std::string timestamp, MessageType type, std::string role,
                              ContentValue content) {
    // Sets the defaults that follow from the role alone: a model for the assistant, a user type
    // for the user. Callers that do not want them reset them afterwards. The role is compared
    // before it is moved into the message, and that order has to stay.
    CanonicalMessage message;
    message.uuid = std::move(uuid);
    message.timestamp = std::move(timestamp);
    message.type = type;
    message.provider = std::string(kProvider);
    if (role == "assistant") {
        message.message.model = "default";
    }
    if (role == "user") {
        message.user_type = "external";
    }
    message.message.role = std::move(role);
    message.message.content = std::move(content);
    return message;
}

// `original` records the shape in which the content was stored, which the converted content no
// longer shows.
json json_metadata(std::string_view original) {
    return json{{"format", "json"}, {"original_content_type", original}};
}

// An empty prefix leaves the derived id by itself, with no leading hyphen.
std::string prefixed(std::string_view prefix, std::string derived) {
    return prefix.empty() ? derived : fmt::format("{}-{}", prefix, derived);
}

// Compares which alternative each block holds, not its value. Two texts are one kind and give
// false; a text and a tool call give true. Plain string content also gives false, so
// to_canonical_split leaves such messages whole.
bool has_several_kinds(const ContentValue& content) {
    const auto* blocks = std::get_if<Blocks>(&content);
    if (!blocks || blocks->empty()) {
        return false;
    }
    const auto first = blocks->front().index();
    for (const auto& block : *blocks) {
        if (block.index() != first) {
            return true;
        }
    }
    return false;
}

// Gathers texts and reasoning between the tool blocks of one blob.
class Splitter {
public:
    // `make` builds one message of the blob from its type, role and content; the splitter
    // numbers them.
    using Make = std::function<CanonicalMessage(std::size_t index, MessageType, std::string, ContentValue)>;

    // `type` and `role` apply to text only. Tool calls and reasoning go out as the assistant and
    // tool results as the user, whatever the blob's role is.
    Splitter(MessageType type, std::string role, Make make)
        : type_(type), role_(std::move(role)), make_(std::move(make)) {}

    // Reasoning stays before the text and tool calls it preceded: each kind change flushes.
    void text(std::string text) {
        // An empty text is ignored before anything is flushed, so it does not cut a run of
        // reasoning in two.
        if (!text.empty()) {
            flush_reasoning();
            pending_.push_back(std::move(text));
        }
    }
    void tool_use(ContentBlock block) {
        // What was gathered so far came before this call and must be emitted first to keep the
        // order of the blob.
        flush();
        emit(MessageType::Assistant, "assistant", Blocks{std::move(block)});
    }
    void tool_result(ContentBlock block) {
        flush();
        emit(MessageType::User, "user", Blocks{std::move(block)});
    }
    void thinking(ContentBlock block) {
        // Together with the flush in text(), this keeps at most one of pending_ and reasoning_
        // filled at a time, so flush() cannot swap text and reasoning.
        flush_text();
        reasoning_.push_back(std::move(block));
    }

    // Call it last and once: it emits what is still pending and then moves the gathered messages
    // out.
    std::vector<CanonicalMessage> finish() {
        flush();
        return std::move(out_);
    }

private:
    void flush() {
        flush_text();
        flush_reasoning();
    }
    void flush_reasoning() {
        if (!reasoning_.empty()) {
            // The exchange leaves an empty list behind, ready for the next run of reasoning.
            emit(MessageType::Assistant, "assistant", std::exchange(reasoning_, {}));
        }
    }
    // Text keeps the role of the message it came from.
    void flush_text() {
        if (pending_.empty()) {
            return;
        }
        std::string joined;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += pending_[i];
        }
        pending_.clear();
        emit(type_, role_, std::move(joined));
    }
    void emit(MessageType type, std::string role, ContentValue content) {
        // The count of messages emitted so far is the index of the new one. Text, tool call, text
        // gives 0, 1 and 2, and the callers turn these into ids that differ within the blob.
        out_.push_back(make_(out_.size(), type, std::move(role), std::move(content)));
    }

    MessageType type_;
    std::string role_;
    // The callers' lambdas refer to local variables by reference, so a splitter must not outlive
    // the function that made it.
    Make make_;
    std::vector<std::string> pending_;
    Blocks reasoning_;
    std::vector<CanonicalMessage> out_;
};

// Maps each protobuf block to its canonical counterpart. The last branch takes the one kind not
// named above it, redacted reasoning, of which only the byte count is kept.
ContentBlock canonical_block(const protobuf::ContentBlock& block) {
    return std::visit(
        [](const auto& b) -> ContentBlock {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, protobuf::TextBlock>) {
                return TextBlock{b.text};
            } else if constexpr (std::is_same_v<B, protobuf::ToolCallBlock>) {
                return ToolUseBlock{b.tool_call_id, b.tool_name, b.args};
            } else if constexpr (std::is_same_v<B, protobuf::ToolResultBlock>) {
                return ToolResultBlock{b.tool_call_id, b.output.empty() ? std::string(kNoOutput) : b.output, b.is_error};
            } else {
                return ThinkingBlock{fmt::format("[Redacted reasoning: {} bytes]", b.data.size())};
            }
        },
        block);
}

}  // namespace

// Spaces messages one second apart by their sequence, so those of one chat sort in order even
// though only the chat's creation time is known. created_at 1000 with sequence 3 gives 4000 ms,
// four seconds past the epoch.
std::string CursorMessageWithRaw::calculate_timestamp(std::int64_t created_at, std::int64_t sequence) {
    std::int64_t base = created_at;
    // A base outside the range could not be formatted, and the subtraction below relies on it
    // being at most kMaxMillis. The current time then takes its place, so two calls can give
    // different results.
    if (base < kMinMillis || base > kMaxMillis) {
        base = tessaroke::common::now_millis();
    }
    // Saturates rather than overflows; such a sequence is far beyond any chat.
    const std::int64_t offset = sequence > (kMaxMillis - base) / 1000 ? kMaxMillis - base : sequence * 1000;
    // The cap keeps the sum at or below kMaxMillis. With a base 999 ms short of it, 999 / 1000 is
    // 0, so sequence 1 already exceeds the quotient and the offset becomes 999.
    return tessaroke::common::format_rfc3339_millis(base + offset);
}

// Looks at the stored content, before any tags are stripped. Content with a part that is not text
// is not context.
bool is_context_message(const protobuf::JsonMessage& message) {
    if (message.role != "user") {
        return false;
    }
    const auto text = only_text(message.content);
    return text && is_context_only(*text);
}

// A time of the message's own is preferred; one that is absent or out of range falls back to the
// time computed from the chat's creation and the sequence.
std::string CursorMessageWithRaw::timestamp() const {
    if (time_ms && *time_ms >= kMinMillis && *time_ms <= kMaxMillis) {
        return tessaroke::common::format_rfc3339_millis(*time_ms);
    }
    return calculate_timestamp(created_at, sequence);
}

// Built from a name instead of random bits, so converting the same blob again gives the same id.
// The newlines keep neighbouring numbers apart: sequence 1 with index 23 and sequence 12 with
// index 3 would otherwise both read "123".
std::string CursorMessageWithRaw::derived_uuid(std::size_t index) const {
    return tessaroke::common::name_based_uuid(fmt::format("cursor\n{}\n{}\n{}\n{}", session_id, blob_id, sequence, index));
}

// Elements that cannot be used, such as those without a text "type" or calls lacking an id, are
// skipped without an error. The result is a plain string when one text or nothing is left,
// otherwise a list of blocks.
ContentValue parse_content_array(const json& content, std::string_view role, std::string_view message_id) {
    if (!content.is_array()) {
        return std::string();
    }
    const json* elements = &content;
    // Only the first element is asked for a nested list, and that list then replaces the whole
    // content. The check for an empty array is needed because front() on one is undefined.
    if (const json* inner = content.empty() ? nullptr : lookup::member(content.front(), "experimental_content")) {
        if (!inner->is_array()) {
            return std::string();
        }
        elements = inner;
    }
    if (role == "tool") {
        return tool_message_content(*elements, message_id);
    }
    Blocks blocks;
    for (const auto& element : *elements) {
        const std::string* type = element.is_object() ? lookup::text(element, "type") : nullptr;
        if (!type) {
            continue;
        }
        if (*type == "text") {
            if (const std::string* text = lookup::text(element, "text")) {
                // Query tags are removed only from what the user sent; the same tags in another
                // role's text are part of that text. The temporary string lives until the call
                // returns, and add_text_parts copies what it keeps.
                add_text_parts(role == "user" ? without_query_tags(*text) : *text, blocks);
            }
        } else if (*type == "redacted-reasoning") {
            blocks.push_back(ThinkingBlock{std::string(placeholders::kRedactedThinking)});
        } else if (*type == "image" || *type == "file") {
            blocks.push_back(TextBlock{media_placeholder(element, *type == "image")});
        } else if (*type == "reasoning") {
            if (const std::string* text = lookup::text(element, "text")) {
                blocks.push_back(ThinkingBlock{*text});
            }
        } else if (*type == "tool_use" || *type == "tool-call") {
            // The two type names come with different key names for the same three facts.
            const bool cursor_form = *type == "tool-call";
            const std::string* id = lookup::text(element, cursor_form ? "toolCallId" : "id");
            const std::string* name = lookup::text(element, cursor_form ? "toolName" : "name");
            const json* input = lookup::member(element, cursor_form ? "args" : "input");
            // A "tool-call" part may also carry its arguments under the other form's key.
            if (!input && cursor_form) {
                input = lookup::member(element, "input");
            }
            if (id && name && input) {
                blocks.push_back(ToolUseBlock{*id, *name, *input});
            }
        } else if (is_tool_result_type(type)) {
            if (auto block = tool_result_of(element)) {
                blocks.push_back(std::move(*block));
            }
        } else {
            // Leaves a visible trace of a part with no known conversion: type "audio" gives
            // "[Unknown block type: audio]".
            blocks.push_back(TextBlock{fmt::format("[Unknown block type: {}]", *type)});
        }
    }
    return content_of(std::move(blocks));
}

// A JSON message gives a message or, at worst, one with empty content. A protobuf blob can also
// give nothing, when it holds no text, or fail, when its complex data cannot be parsed; callers
// have to tell these three apart.
canonical::converter::Conversion CursorMessageWithRaw::to_canonical() const {
    const std::string timestamp = this->timestamp();
    if (const auto* j = std::get_if<protobuf::JsonMessage>(&message.value)) {
        ContentValue content;
        std::string_view original = "object";
        if (j->content.is_array()) {
            content = parse_content_array(j->content, j->role, j->id);
            original = "array";
        } else if (j->content.is_string()) {
            const auto& text = j->content.get_ref<const std::string&>();
            // A string may itself hold an encoded content array. If it does not parse, or parses
            // to something else, it is ordinary text.
            auto parsed = tessaroke::common::parse_record(text);
            content = parsed && parsed->is_array() ? parse_content_array(*parsed, j->role, j->id)
                                                   : ContentValue(j->role == "user" ? without_query_tags(text) : text);
            original = "string";
        } else {
            content = tessaroke::common::dump_compact(j->content);
        }
        // Canonical messages have no tool role: results are sent by the user side, in line with
        // type_of_role.
        const std::string role = j->role == "tool" ? "user" : j->role;
        auto out = base_message(j->id.empty() ? derived_uuid(0) : j->id, timestamp, type_of_role(j->role), role,
                                std::move(content));
        // Undoes the default that base_message sets for the assistant, as a JSON message names no
        // model here.
        out.message.model.reset();
        out.provider_metadata = json_metadata(original);
        // Comes after base_message because it overrides the type and user type set there, so that
        // injected context does not count as something the user typed.
        if (is_context_message(*j)) {
            out.type = MessageType::Meta;
            out.is_meta = true;
            out.user_type.reset();
        }
        return out;
    }

    const auto& blob = std::get<protobuf::CursorBlob>(message.value);
    const std::string uuid = blob.uuid && !blob.uuid->empty() ? *blob.uuid : derived_uuid(0);
    const std::string role = blob.get_role();
    ContentValue content;
    bool assistant_model = false;
    if (!blob.complex_data) {
        std::string text;
        // The wrapper's text is preferred; only without it are the raw bytes decoded a second time
        // in the direct layout.
        if (blob.content_wrapper && blob.content_wrapper->text) {
            text = *blob.content_wrapper->text;
        } else if (auto direct = protobuf::CursorBlobDirectContent::decode(raw_bytes); direct && direct->content) {
            text = std::move(*direct->content);
        }
        // No text is not an error: the blob simply yields no message.
        if (text.empty()) {
            return std::nullopt;
        }
        content = std::move(text);
    } else {
        auto complex = blob.parse_complex();
        if (!complex) {
            return fail("Failed to parse complex message");
        }
        Blocks blocks;
        for (const auto& block : complex->content) {
            blocks.push_back(canonical_block(block));
        }
        // Stays a list even for a single text, unlike content that passes through content_of.
        content = std::move(blocks);
        assistant_model = complex->role == "assistant";
    }
    auto out = base_message(uuid, timestamp, type_of_blob_role(role), role, std::move(content));
    // base_message may have set a user type and a model from the role; the user type is dropped
    // for every blob, and the model is kept only for a complex assistant message.
    out.user_type.reset();
    if (!assistant_model) {
        out.message.model.reset();
    }
    out.provider_metadata = blob.build_metadata();
    return out;
}

// The summary a compaction wrote: the shared boundary line, then the summary as a user line
// carrying the summary mark, with its text as it was.
std::vector<CanonicalMessage> CursorMessageWithRaw::compaction_lines(CanonicalMessage summary) const {
    // Index 1 keeps the boundary's id apart from the summary's, which may be the derived id with
    // index 0. Both share one timestamp, so their order in the returned list is what puts the
    // boundary first.
    auto boundary = base_message(derived_uuid(1), summary.timestamp, MessageType::Meta, std::string(compaction::kRole),
                                 std::string(compaction::kBoundaryText));
    boundary.is_meta = true;
    boundary.provider_metadata = compaction::boundary_metadata({});
    summary.type = MessageType::User;
    // The summary may have been stored under another role or marked as meta, so everything that
    // depends on the role is set again.
    summary.is_meta.reset();
    summary.message.role = "user";
    summary.message.model.reset();
    summary.user_type = "external";
    // Blocks are flattened to their texts, joined by newlines, and blocks of other kinds are left
    // out. Content that is already a string is not touched.
    if (auto* blocks = std::get_if<Blocks>(&summary.message.content)) {
        std::string text;
        for (const auto& block : *blocks) {
            if (const auto* part = std::get_if<TextBlock>(&block)) {
                text += text.empty() ? part->text : "\n" + part->text;
            }
        }
        summary.message.content = std::move(text);
    }
    compaction::mark_summary(summary.provider_metadata);
    return {std::move(boundary), std::move(summary)};
}

// Gives the messages of one blob in the order of its blocks, each carrying the blob's time. The
// list is empty when a protobuf blob holds no text.
Result<std::vector<CanonicalMessage>> CursorMessageWithRaw::to_canonical_split() const {
    if (const auto* j = std::get_if<protobuf::JsonMessage>(&message.value)) {
        // The JSON branch of to_canonical returns a message whenever it succeeds, which is why
        // `single` is dereferenced below without a check.
        auto single = TRY(to_canonical());
        // Tested before the split, so that a summary with mixed blocks still becomes one line
        // behind its boundary.
        if (j->is_summary) {
            return compaction_lines(std::move(*single));
        }
        // A message of one kind keeps its own id and stays whole, even with several blocks, such
        // as two tool calls.
        if (!has_several_kinds(single->message.content)) {
            return std::vector<CanonicalMessage>{std::move(*single)};
        }
        const std::string timestamp = single->timestamp;  // this blob's, as every part carries it
        const std::string id = j->id;
        Splitter splitter(single->type, single->message.role,
                          [&](std::size_t index, MessageType type, std::string role, ContentValue content) {
                              // The message's id leads and the derived id tells the parts apart,
                              // giving "<id>-<uuid>" for each.
                              auto out = base_message(prefixed(id, derived_uuid(index)), timestamp, type,
                                                      std::move(role), std::move(content));
                              out.provider_metadata = json_metadata("array");
                              return out;
                          });
        for (auto& block : std::get<Blocks>(single->message.content)) {
            if (auto* text = std::get_if<TextBlock>(&block)) {
                splitter.text(std::move(text->text));
            } else if (std::holds_alternative<ToolUseBlock>(block)) {
                splitter.tool_use(std::move(block));
            } else if (std::holds_alternative<ToolResultBlock>(block)) {
                splitter.tool_result(std::move(block));
            } else {
                splitter.thinking(std::move(block));
            }
        }
        return splitter.finish();
    }

    const std::string timestamp = this->timestamp();
    const auto& blob = std::get<protobuf::CursorBlob>(message.value);
    // A blob without complex data has a single text at most, so there is nothing to split.
    if (!blob.complex_data) {
        auto single = TRY(to_canonical());
        std::vector<CanonicalMessage> out;
        if (single) {
            out.push_back(std::move(*single));
        }
        return out;
    }
    auto complex = blob.parse_complex();
    if (!complex) {
        return fail("Failed to parse complex message");
    }
    // The fallback is the same for all blobs without an id; the derived part behind it still makes
    // each id distinct.
    const std::string prefix = blob.uuid && !blob.uuid->empty() ? *blob.uuid : "unknown";
    // Built once here and copied onto each message of the blob.
    const json metadata = blob.build_metadata();
    Splitter splitter(type_of_blob_role(complex->role), complex->role,
                      [&](std::size_t index, MessageType type, std::string role, ContentValue content) {
                          auto out = base_message(fmt::format("{}-{}", prefix, derived_uuid(index)), timestamp, type,
                                                  std::move(role), std::move(content));
                          out.provider_metadata = metadata;
                          return out;
                      });
    for (const auto& block : complex->content) {
        std::visit(
            [&](const auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, protobuf::TextBlock>) {
                    // Text goes in as a bare string so that the splitter can join neighbouring
                    // texts into one message; the other kinds are converted to canonical blocks
                    // first.
                    splitter.text(b.text);
                } else if constexpr (std::is_same_v<B, protobuf::ToolCallBlock>) {
                    splitter.tool_use(canonical_block(b));
                } else if constexpr (std::is_same_v<B, protobuf::ToolResultBlock>) {
                    splitter.tool_result(canonical_block(b));
                } else {
                    splitter.thinking(canonical_block(b));
                }
            },
            block);
    }
    return splitter.finish();
}

}  // namespace tessaroke::providers::cursor::converter
