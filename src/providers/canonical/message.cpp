/*
 * Turns canonical messages into single JSON lines and reads message content back from JSON, with a
 * quick and a careful route in both directions. Writing goes through append_line, which prints
 * straight into the output and falls back to building an ordered tree when a text is not UTF-8, so
 * that the failure carries the tree writer's error text. Reading has strict readers, which return
 * owned values or an error text, and view readers, which borrow from a simdjson document and give
 * nothing when they decline. A view is therefore usable only while its document lives. Block kinds
 * without a counterpart in the model become placeholder blocks, counted through `left_out`.
 */
#include "providers/canonical/message.h"
#include "providers/canonical/message_view.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.h"
#include "common/fast_json.h"
#include "common/json.h"
#include "common/utf8.h"
#include "providers/common/placeholders.h"

namespace tessaroke::providers::canonical {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The position in this list is the block's number: read_block_tag returns it and
// read_content_block switches on it, so 0 is text and 3 is thinking. Reordering the list without
// the switch would read blocks as the wrong kind, and a record may also give the number itself as
// its tag.
constexpr std::array<std::string_view, 4> kBlockTags{"text", "tool_use", "tool_result", "thinking"};
// The one error text of read_content_value, whatever went wrong inside; the more exact error of
// the failing block is dropped in its favour.
constexpr std::string_view kUntaggedContentError = "data did not match any variant of untagged enum ContentValue";

// ---- writing ----

// The line is written straight into the output, in the bytes the JSON tree writer gives for
// the same message: members in declaration order, UTF-8 kept as it is, only the quote, the
// backslash and control characters escaped. The tree writer stays for the one case the
// direct writer declines, a text that is not UTF-8, so that its error text is kept.

void put_string(std::string& out, std::string_view text) { tessaroke::common::append_json_string(out, text); }

// The largest 32-bit count, 4294967295, has ten digits, so the buffer cannot run out and the error
// code of to_chars need not be read. No terminator is written, hence the append by range.
void put_count(std::string& out, std::uint32_t count) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    out.append(digits, end);
}

// A generic value as the tree writer prints it (it throws for a text that is not UTF-8).
void put_by_tree_writer(std::string& out, const json& value) {
    // The adapter appends to `out` as the value is printed, so when the strict handler throws, the
    // part written before the bad text is already there. append_line cuts it off again.
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              json::error_handler_t::strict);
    // The arguments ask for no pretty printing, no escaping of non-ASCII characters and no
    // indentation, which keeps the value on one line and its UTF-8 as it is.
    writer.dump(value, false, false, 0);
}

// Both overloads are declared ahead of put_items, which calls them for the items of either library
// while they call it for nested arrays. Argument-dependent lookup would search the libraries'
// namespaces and not this one, so the names must be visible here.
void put_generic(std::string& out, const json& value);
void put_generic(std::string& out, simdjson::dom::element value);

// An array of either kind of value.
template <typename Items>
void put_items(std::string& out, const Items& items) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out += ',';
        }
        first = false;
        put_generic(out, item);
    }
    out += ']';
}

// A text of a generic value; one that is not UTF-8 goes to the tree writer, which throws.
void put_generic_text(std::string& out, const std::string& text) {
    // The exception for a bad text passes up through the nested put_generic calls to append_line,
    // which then takes the tree route for the whole message.
    if (!tessaroke::common::is_valid_utf8(text)) {
        put_by_tree_writer(out, json(text));
        return;
    }
    put_string(out, text);
}

// Texts, integers and containers are written here, in the bytes the tree writer gives; a
// fraction (its shortest form) is left to that writer.
void put_generic(std::string& out, const json& value) {
    switch (value.type()) {
    case json::value_t::object: {
        out += '{';
        bool first = true;
        // The library's default object is a std::map, so the members arrive sorted by name
        // whatever their order in the source. The overload for the fast reader has to sort to
        // match this.
        for (const auto& [name, member] : value.get_ref<const json::object_t&>()) {
            if (!first) {
                out += ',';
            }
            first = false;
            put_generic_text(out, name);
            out += ':';
            put_generic(out, member);
        }
        out += '}';
        return;
    }
    case json::value_t::array:
        put_items(out, value.get_ref<const json::array_t&>());
        return;
    case json::value_t::string:
        put_generic_text(out, value.get_ref<const std::string&>());
        return;
    case json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case json::value_t::null:
        out += "null";
        return;
    // The longest value, -9223372036854775808, takes 20 characters; the largest unsigned one below
    // also takes 20, so 24 is enough for both.
    case json::value_t::number_integer: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
        out.append(digits, end);
        return;
    }
    case json::value_t::number_unsigned: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr;
        out.append(digits, end);
        return;
    }
    // Reached by fractions, for which the tree writer picks the shortest digits that read back to
    // the same number: 0.5 stays 0.5 and 1.0 keeps its ".0".
    default:
        put_by_tree_writer(out, value);
    }
}

// The same for a value of the fast reader, whose texts are UTF-8 already: members in ascending
// byte order of their names, as the tree holds them.
void put_generic(std::string& out, simdjson::dom::element value) {
    namespace dom = simdjson::dom;
    // The switch has settled the type before a value is taken out, which is why value_unsafe can
    // be used in each case without looking at an error code.
    switch (value.type()) {
    case dom::element_type::ARRAY:
        put_items(out, value.get_array().value_unsafe());
        return;
    case dom::element_type::OBJECT: {
        const dom::object object = value.get_object().value_unsafe();
        // The member that comes first writes the opening brace in place of a comma. An object
        // without members therefore gets no brace from here and is opened after the loops.
        const auto put_member = [&](bool first, std::string_view name, dom::element member) {
            out += first ? '{' : ',';
            put_string(out, name);
            out += ':';
            put_generic(out, member);
        };
        // Most objects are written in order already; only the others are sorted.
        bool sorted = true;
        // Names must rise strictly: "a", "b" passes, while "b", "a" stops the check at the second
        // name. The `first` test keeps an empty first name from being compared with this empty
        // start value, which would count as out of order.
        std::string_view previous;
        bool first = true;
        for (const dom::key_value_pair member : object) {
            if (!first && !(previous < member.key)) {
                sorted = false;
                break;
            }
            previous = member.key;
            first = false;
        }
        first = true;
        if (sorted) {
            for (const dom::key_value_pair member : object) {
                put_member(first, member.key, member.value);
                first = false;
            }
        } else {
            // Copies the pairs of name and value handle, not the texts and subtrees behind them,
            // which stay in the document. The comparison goes by unsigned bytes, the same order a
            // std::map of strings has.
            std::vector<dom::key_value_pair> members(object.begin(), object.end());
            std::sort(members.begin(), members.end(),
                      [](const dom::key_value_pair& a, const dom::key_value_pair& b) { return a.key < b.key; });
            for (const dom::key_value_pair& member : members) {
                put_member(first, member.key, member.value);
                first = false;
            }
        }
        // Still set only when neither loop ran, so an empty object comes out as "{}".
        if (first) {
            out += '{';
        }
        out += '}';
        return;
    }
    case dom::element_type::INT64: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.get_int64().value_unsafe()).ptr;
        out.append(digits, end);
        return;
    }
    case dom::element_type::UINT64: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.get_uint64().value_unsafe()).ptr;
        out.append(digits, end);
        return;
    }
    case dom::element_type::DOUBLE:
        put_by_tree_writer(out, json(value.get_double().value_unsafe()));
        return;
    case dom::element_type::STRING:
        put_string(out, value.get_string().value_unsafe());
        return;
    case dom::element_type::BOOL:
        out += value.get_bool().value_unsafe() ? "true" : "false";
        return;
    case dom::element_type::NULL_VALUE:
        out += "null";
        return;
    }
}

// The members of one object; the first opens it.
class Members {
public:
    // Keeps a reference to the output, so a nested object can be printed by a second Members on
    // the same string. The inner one has to be closed before the outer one writes its next key.
    explicit Members(std::string& out) : out_(out) {}

    // Writes the separator, the quoted name and the colon, and returns the output so that the
    // caller appends the value right behind it. The first call on a fresh object gives {"a": and
    // the second gives ,"b": because the separator turns from brace to comma. A key without a
    // value after it would break the line.
    std::string& key(std::string_view name) {
        out_ += separator_;
        separator_ = ',';
        out_ += '"';
        out_ += name;  // the record's own names: nothing to escape
        out_ += "\":";
        return out_;
    }
    void text(std::string_view name, std::string_view value) { put_string(key(name), value); }
    template <class Text>
    void optional_text(std::string_view name, const std::optional<Text>& value) {
        if (value) {
            text(name, *value);
        }
    }
    // An absent flag leaves the member out, whereas a false one is written as false; the two stay
    // apart in the output.
    void flag(std::string_view name, const std::optional<bool>& value) {
        if (value) {
            key(name) += *value ? "true" : "false";
        }
    }
    void count(std::string_view name, const std::optional<std::uint32_t>& value) {
        if (value) {
            put_count(key(name), *value);
        }
    }
    template <class Value>
    void generic(std::string_view name, const std::optional<Value>& value) {
        if (value) {
            put_generic(key(name), *value);
        }
    }
    // The separator is still the opening brace when no key was written, as for a usage record with
    // none of its four counts, and the result is then "{}". There is no destructor doing this, so
    // every user must call close once, after the last member.
    void close() {
        if (separator_ == '{') {
            out_ += '{';
        }
        out_ += '}';
    }

private:
    std::string& out_;
    char separator_ = '{';
};

// Visitor for the blocks of both the owned and the view form; the `requires` clauses pair the two
// types of a kind, so both print through the same code and cannot drift apart. The order of the
// members has to stay the same as in BlockWriter.
struct BlockPrinter {
    std::string& out;

    template <class Block>
        requires std::is_same_v<Block, TextBlock> || std::is_same_v<Block, TextView>
    void operator()(const Block& block) const {
        Members members(out);
        members.text("type", "text");
        members.text("text", block.text);
        members.close();
    }
    template <class Block>
        requires std::is_same_v<Block, ToolUseBlock> || std::is_same_v<Block, ToolUseView>
    void operator()(const Block& block) const {
        Members members(out);
        members.text("type", "tool_use");
        members.text("id", block.id);
        members.text("name", block.name);
        // The overload is chosen by the type of `input`: a json value for the owned block, a
        // simdjson element for the view.
        put_generic(members.key("input"), block.input);
        members.close();
    }
    template <class Block>
        requires std::is_same_v<Block, ToolResultBlock> || std::is_same_v<Block, ToolResultView>
    void operator()(const Block& block) const {
        Members members(out);
        members.text("type", "tool_result");
        members.text("tool_use_id", block.tool_use_id);
        if constexpr (std::is_same_v<Block, ToolResultView>) {
            // A view holds its content either as a borrowed text or as a joined string of its own,
            // so it is asked for through text() where the owned block has a plain field.
            members.text("content", block.text());
        } else {
            members.text("content", block.content);
        }
        members.flag("is_error", block.is_error);
        members.close();
    }
    template <class Block>
        requires std::is_same_v<Block, ThinkingBlock> || std::is_same_v<Block, ThinkingView>
    void operator()(const Block& block) const {
        Members members(out);
        members.text("type", "thinking");
        members.text("thinking", block.thinking);
        members.close();
    }
};

// ContentValue or ContentValueView: a text or a list of blocks.
template <class Text, class Block>
void put_content(std::string& out, const std::variant<Text, std::vector<Block>>& content) {
    // A plain text stays a JSON string and is not turned into a list with one text block, so the
    // form of the source survives a round trip.
    if (const auto* text = std::get_if<Text>(&content)) {
        put_string(out, *text);
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& block : std::get<std::vector<Block>>(content)) {
        if (!first) {
            out += ',';
        }
        first = false;
        std::visit(BlockPrinter{out}, block);
    }
    out += ']';
}

// MessageContent or MessageContentView.
template <class Content>
void put_message_content(std::string& out, const Content& message) {
    Members members(out);
    members.text("role", message.role);
    put_content(members.key("content"), message.content);
    members.optional_text("model", message.model);
    if (message.usage) {
        // A second writer on the same output, started right after the key. Usage that is present
        // without any count is still written, as an empty object.
        Members usage(members.key("usage"));
        usage.count("input_tokens", message.usage->input_tokens);
        usage.count("output_tokens", message.usage->output_tokens);
        usage.count("cache_creation_input_tokens", message.usage->cache_creation_input_tokens);
        usage.count("cache_read_input_tokens", message.usage->cache_read_input_tokens);
        usage.close();
    }
    members.close();
}

// CanonicalMessage or MessageView.
template <class Message>
void put_message(std::string& out, const Message& message) {
    // The order of these calls is the order of the members in the line. message_json repeats it
    // for the tree route, so a member added here belongs at the same place there.
    Members members(out);
    members.text("uuid", message.uuid);
    members.text("timestamp", message.timestamp);
    members.text("type", to_string(message.type));
    members.text("sessionId", message.session_id);
    members.text("provider", message.provider);
    members.optional_text("cwd", message.cwd);
    members.optional_text("gitBranch", message.git_branch);
    members.optional_text("version", message.version);
    members.optional_text("parentUuid", message.parent_uuid);
    members.flag("isSidechain", message.is_sidechain);
    members.optional_text("userType", message.user_type);
    put_message_content(members.key("message"), message.message);
    members.generic("providerMetadata", message.provider_metadata);
    if constexpr (std::is_same_v<Message, MessageView>) {
        // At most one "providerMetadata" member is written. Full metadata wins, then a message id,
        // printed as an object with the single member messageId, and last a ready JSON text.
        if (!message.provider_metadata && message.message_id) {
            Members metadata(members.key("providerMetadata"));
            metadata.text("messageId", *message.message_id);
            metadata.close();
        } else if (!message.provider_metadata && message.provider_metadata_json) {
            // Appended as it stands, with no check and no escaping, so whoever fills this field
            // must supply one complete JSON value without line breaks.
            members.key("providerMetadata") += *message.provider_metadata_json;
        }
    }
    members.flag("isMeta", message.is_meta);
    members.optional_text("requestId", message.request_id);
    members.generic("toolUseResult", message.tool_use_result);
    members.close();
}

// Whether every text the direct writer prints itself is UTF-8 (generic values are checked as
// they are printed).
bool texts_are_utf8(const CanonicalMessage& message) {
    using tessaroke::common::is_valid_utf8;
    // An absent text counts as valid, since nothing is printed for it.
    const auto optional_ok = [](const std::optional<std::string>& text) { return !text || is_valid_utf8(*text); };
    if (!is_valid_utf8(message.uuid) || !is_valid_utf8(message.timestamp) || !is_valid_utf8(message.session_id) ||
        !is_valid_utf8(message.provider) || !optional_ok(message.cwd) || !optional_ok(message.git_branch) ||
        !optional_ok(message.version) || !optional_ok(message.parent_uuid) || !optional_ok(message.user_type) ||
        !optional_ok(message.request_id) || !is_valid_utf8(message.message.role) || !optional_ok(message.message.model)) {
        return false;
    }
    if (const auto* text = std::get_if<std::string>(&message.message.content)) {
        return is_valid_utf8(*text);
    }
    for (const auto& block : std::get<std::vector<ContentBlock>>(message.message.content)) {
        // The generic input of a tool call is left out of this check because put_generic_text
        // tests it during printing. The last branch takes whatever is not one of the three named
        // kinds; a new block type without a `thinking` member would fail to compile there and so
        // cannot slip past the check.
        const bool ok = std::visit(
            [](const auto& b) {
                using Block = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<Block, TextBlock>) {
                    return is_valid_utf8(b.text);
                } else if constexpr (std::is_same_v<Block, ToolUseBlock>) {
                    return is_valid_utf8(b.id) && is_valid_utf8(b.name);
                } else if constexpr (std::is_same_v<Block, ToolResultBlock>) {
                    return is_valid_utf8(b.tool_use_id) && is_valid_utf8(b.content);
                } else {
                    return is_valid_utf8(b.thinking);
                }
            },
            block);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// ---- the tree writer, for the error text of a message the direct writer declines ----


ordered_json usage_json(const TokenUsage& usage) {
    // Started as an object on purpose: a default value is null, and usage without counts would
    // otherwise print as null where the direct writer gives "{}".
    ordered_json out = ordered_json::object();
    const auto put = [&](const char* key, const std::optional<std::uint32_t>& count) {
        if (count) {
            out[key] = *count;
        }
    };
    put("input_tokens", usage.input_tokens);
    put("output_tokens", usage.output_tokens);
    put("cache_creation_input_tokens", usage.cache_creation_input_tokens);
    put("cache_read_input_tokens", usage.cache_read_input_tokens);
    return out;
}

// Builds the tree form of a block. A braced list whose items are all pairs starting with a string
// becomes an object in this library, and the ordered type keeps the members in the order they are
// listed.
struct BlockWriter {
    ordered_json operator()(const TextBlock& block) const { return {{"type", "text"}, {"text", block.text}}; }
    ordered_json operator()(const ToolUseBlock& block) const {
        // The generic value keeps its sorted member order when carried over.
        return {{"type", "tool_use"}, {"id", block.id}, {"name", block.name}, {"input", ordered_json(block.input)}};
    }
    ordered_json operator()(const ToolResultBlock& block) const {
        ordered_json out = {{"type", "tool_result"}, {"tool_use_id", block.tool_use_id}, {"content", block.content}};
        if (block.is_error) {
            out["is_error"] = *block.is_error;
        }
        return out;
    }
    ordered_json operator()(const ThinkingBlock& block) const {
        return {{"type", "thinking"}, {"thinking", block.thinking}};
    }
};

ordered_json content_json(const ContentValue& content) {
    if (const auto* text = std::get_if<std::string>(&content)) {
        return *text;
    }
    // Started as an array for the same reason as the usage object: an empty list has to print as
    // "[]" and not as null.
    ordered_json blocks = ordered_json::array();
    for (const auto& block : std::get<std::vector<ContentBlock>>(content)) {
        blocks.push_back(std::visit(BlockWriter{}, block));
    }
    return blocks;
}

ordered_json message_content_json(const MessageContent& message) {
    ordered_json out = ordered_json::object();
    out["role"] = message.role;
    out["content"] = content_json(message.content);
    if (message.model) {
        out["model"] = *message.model;
    }
    if (message.usage) {
        out["usage"] = usage_json(*message.usage);
    }
    return out;
}

// Mirrors put_message member by member, since ordered_json prints in order of insertion.
// append_line comes here when the direct route has met a text that is not UTF-8; the dump of this
// tree then throws, and that exception supplies the error text.
ordered_json message_json(const CanonicalMessage& message) {
    ordered_json out = ordered_json::object();
    const auto text = [&](const char* key, const std::optional<std::string>& value) {
        if (value) {
            out[key] = *value;
        }
    };
    const auto flag = [&](const char* key, const std::optional<bool>& value) {
        if (value) {
            out[key] = *value;
        }
    };
    const auto generic = [&](const char* key, const std::optional<json>& value) {
        if (value) {
            out[key] = ordered_json(*value);
        }
    };
    out["uuid"] = message.uuid;
    out["timestamp"] = message.timestamp;
    out["type"] = std::string(to_string(message.type));
    out["sessionId"] = message.session_id;
    out["provider"] = message.provider;
    text("cwd", message.cwd);
    text("gitBranch", message.git_branch);
    text("version", message.version);
    text("parentUuid", message.parent_uuid);
    flag("isSidechain", message.is_sidechain);
    text("userType", message.user_type);
    out["message"] = message_content_json(message.message);
    generic("providerMetadata", message.provider_metadata);
    flag("isMeta", message.is_meta);
    text("requestId", message.request_id);
    generic("toolUseResult", message.tool_use_result);
    return out;
}

// ---- reading ----


std::unexpected<std::string> invalid_type(const json& value, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", tessaroke::common::describe_value(value), expected));
}

std::unexpected<std::string> missing_field(std::string_view name) {
    return fail(fmt::format("missing field `{}`", name));
}

Result<std::string> read_string(const json& value) {
    if (!value.is_string()) {
        return invalid_type(value, "a string");
    }
    return value.get<std::string>();
}

// Null gives nothing and an empty text stays a value; another type is an error and is not treated
// as absent.
Result<std::optional<std::string>> read_optional_string(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return TRY(read_string(value));
}

Result<std::optional<bool>> read_optional_bool(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_boolean()) {
        return invalid_type(value, "a boolean");
    }
    return value.get<bool>();
}

Result<std::optional<std::uint32_t>> read_optional_count(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    // Tested before the signed case because is_number_integer is true for unsigned numbers as
    // well. The parser stores non-negative integers as unsigned, so 4294967295 passes here and
    // 4294967296 is refused.
    if (value.is_number_unsigned()) {
        const auto count = value.get<std::uint64_t>();
        if (count > std::numeric_limits<std::uint32_t>::max()) {
            return fail(fmt::format("invalid value: integer `{}`, expected u32", count));
        }
        return static_cast<std::uint32_t>(count);
    }
    if (value.is_number_integer()) {
        const auto count = value.get<std::int64_t>();
        // Both sides are compared as 64-bit signed numbers, so -1 is caught as negative and does
        // not wrap into a large count.
        if (count < 0 || count > std::numeric_limits<std::uint32_t>::max()) {
            return fail(fmt::format("invalid value: integer `{}`, expected u32", count));
        }
        return static_cast<std::uint32_t>(count);
    }
    // A fraction ends here too: 5.0 is refused although its value is whole.
    return invalid_type(value, "u32");
}

// Field lookup over either form of a record: an object by key, or an array by position
// (`index` counted from the array's first element).
class Fields {
public:
    // Holds a reference, so the record must outlive this object. The offset is 1 for content
    // blocks, whose array form starts with the tag, and 0 for the other records; the object form
    // ignores it.
    Fields(const json& value, std::size_t offset) : value_(value), offset_(offset) {}

    bool is_array() const { return value_.is_array(); }

    // The member, or null when it is missing (for optional fields).
    const json& optional(std::string_view key, std::size_t index) const {
        // The result is a reference, so a missing member needs a null value that outlives the
        // call; one static constant serves every lookup. Callers cannot tell a missing member from
        // an explicit null, and treat both as absent.
        static const json null_value;
        if (value_.is_object()) {
            const auto found = value_.find(key);
            return found == value_.end() ? null_value : *found;
        }
        // With offset 1, field 2 of a tool result is element 3 of the array. A short array gives
        // null here and no access past its end.
        return offset_ + index < value_.size() ? value_[offset_ + index] : null_value;
    }

    // Gives no pointer only when the member is missing. A member that is null is returned as such,
    // so a required text set to null is reported as a wrong type and not as a missing field.
    const json* required(std::string_view key, std::size_t index) const {
        if (value_.is_object()) {
            const auto found = value_.find(key);
            return found == value_.end() ? nullptr : &*found;
        }
        return offset_ + index < value_.size() ? &value_[offset_ + index] : nullptr;
    }

private:
    const json& value_;
    std::size_t offset_;
};

// The array form holds exactly `count` fields after `offset` leading elements.
Result<void> check_length(const json& value, std::size_t offset, std::size_t count, std::size_t optional_tail,
                          std::string_view expected) {
    // The value must have at least `offset` elements, or this unsigned subtraction would wrap to a
    // huge number. read_content_block turns away an empty array before it gets here with offset 1.
    const std::size_t fields = value.size() - offset;
    // `optional_tail` is how many fields at the end may be missing. A tool result of tag, id and
    // content has 3 - 1 = 2 fields, and 2 + 1 is not below 3, so it passes and its error flag
    // reads as absent. With a tail of 0, absent fields must be written out as null.
    if (fields + optional_tail < count) {
        return fail(fmt::format("invalid length {}, expected {}", fields, expected));
    }
    if (fields > count) {
        return fail(fmt::format("invalid length {}, expected fewer elements in array", fields));
    }
    return {};
}

namespace placeholders = providers::common::placeholders;

// Unlike a plain lookup this accepts a value of any type: something that is not an object has no
// members. A member set to null still gives a pointer.
const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Missing, of another type and empty all give the empty text, so callers test a single condition.
// The view points into `object` and must not outlive it.
std::string_view text_member(const json& object, std::string_view name) {
    const json* value = member(object, name);
    return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                  : std::string_view();
}

// "[Image: image/png, 41.2 KB]" for an image or document block, from its source: the size of
// inline data, nothing for a link.
std::string media_placeholder(const json& block, std::string_view kind) {
    const json* source = member(block, "source");
    if (source == nullptr) {
        return placeholders::media("", std::nullopt, kind);
    }
    std::string media_type(text_member(*source, "media_type"));
    std::optional<std::uint64_t> bytes;
    const std::string_view source_type = text_member(*source, "type");
    const json* data = member(*source, "data");
    // Inline data is considered before the address. For a source of type "text" the data is the
    // document itself and its length is the size; data of another source type is taken as base64
    // and its decoded size is reported, which is smaller than the text.
    if (data != nullptr && data->is_string()) {
        const auto& text = data->get_ref<const std::string&>();
        if (source_type == "text") {
            bytes = text.size();
            if (media_type.empty()) {
                media_type = "text/plain";
            }
        } else {
            bytes = placeholders::base64_decoded_size(text);
        }
    } else if (const auto url = placeholders::read_data_url(text_member(*source, "url"))) {
        // An address counts only when it is a data URL, which carries its own media type and size;
        // that type then replaces the one the source names. An ordinary link leaves the size
        // unknown.
        media_type = url->media_type;
        bytes = url->bytes;
    }
    return placeholders::media(media_type, bytes, kind);
}

// Empty texts leave no blank line: "a", "" and "b" give two lines. The joining in
// read_tool_result_content differs, as it keeps an empty text as a line of its own.
void add_line(std::string& joined, std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (!joined.empty()) {
        joined += '\n';
    }
    joined += text;
}

// The readable text of a server-side tool's result: its texts, the titles and addresses of
// search hits, a program's output, an error's code. Opaque payloads (encrypted page content)
// are left out.
void append_result_text(std::string& joined, const json& value, bool& is_error) {
    // Walks the result recursively and appends in the order found: lists item by item, objects
    // through their `content` member. `is_error` is only ever raised here, so one error among
    // several items marks the whole result.
    if (value.is_string()) {
        add_line(joined, value.get_ref<const std::string&>());
        return;
    }
    if (value.is_array()) {
        for (const auto& item : value) {
            append_result_text(joined, item, is_error);
        }
        return;
    }
    if (!value.is_object()) {
        // Numbers, booleans and null hold no text and add nothing; they are not an error.
        return;
    }
    const std::string_view type = text_member(value, "type");
    if (type == "image" || type == "document") {
        add_line(joined, media_placeholder(value, type == "image" ? "Image" : "Document"));
        return;
    }
    if (const std::string_view code = text_member(value, "error_code"); !code.empty()) {
        add_line(joined, fmt::format("Error: {}", code));
        is_error = true;
        // The code stands for the whole object, so its other members are not looked at, but the
        // items after it in a surrounding list still are.
        return;
    }
    const std::string_view title = text_member(value, "title");
    const std::string_view url = text_member(value, "url");
    // With both present the line is "title (address)"; with one of them it is that one alone.
    if (!title.empty() || !url.empty()) {
        add_line(joined, url.empty() ? std::string(title)
                                        : title.empty() ? std::string(url) : fmt::format("{} ({})", title, url));
    }
    add_line(joined, text_member(value, "text"));
    add_line(joined, text_member(value, "stdout"));
    add_line(joined, text_member(value, "stderr"));
    // Comes last, so an object's own text and its standard output and error stand above whatever
    // is nested in it.
    if (const json* content = member(value, "content"); content != nullptr) {
        append_result_text(joined, *content, is_error);
    }
}

// The block that stands for one the model has no place for, so nothing vanishes: a readable
// text for media, the placeholder thinking for redacted reasoning, a tool call and its result
// for server-side tools.
ContentBlock placeholder_block(const json& block, std::string_view tag) {
    // Expects a tag that is_left_out_block_kind accepts; one matched by no test below falls
    // through to the file placeholder at the end. Members that are missing or of the wrong type
    // become empty texts, so this step cannot refuse a block.
    if (tag == "image") {
        return TextBlock{media_placeholder(block, "Image")};
    }
    if (tag == "document") {
        std::string text = media_placeholder(block, "Document");
        if (const std::string_view title = text_member(block, "title"); !title.empty()) {
            text = fmt::format("{} {}", text, title);
        }
        return TextBlock{std::move(text)};
    }
    if (tag == "redacted_thinking") {
        return ThinkingBlock{std::string(placeholders::kRedactedThinking)};
    }
    if (tag == "server_tool_use" || tag == "mcp_tool_use") {
        ToolUseBlock use;
        use.id = std::string(text_member(block, "id"));
        const std::string_view name = text_member(block, "name");
        // A call without a name takes its tag as name, for example "server_tool_use", so that the
        // tool call is not nameless.
        use.name = std::string(name.empty() ? tag : name);
        const json* input = member(block, "input");
        // A missing input becomes an empty object, the usual form of a call without arguments, and
        // not null.
        use.input = input != nullptr ? *input : json::object();
        return use;
    }
    // Also takes "mcp_tool_result". The plain "tool_result" does not match, as it has no
    // underscore in front, and is read as an ordinary block.
    if (tag.ends_with("_tool_result")) {
        ToolResultBlock result;
        result.tool_use_id = std::string(text_member(block, "tool_use_id"));
        bool is_error = false;
        if (const json* content = member(block, "content"); content != nullptr) {
            append_result_text(result.content, *content, is_error);
        }
        // The result is an error when its own flag says so or when an error code turned up in its
        // content; a false flag does not undo the latter. Without an error the field stays unset,
        // so no "is_error": false is written.
        if (const json* flag = member(block, "is_error"); flag != nullptr && flag->is_boolean()) {
            is_error = is_error || flag->get<bool>();
        }
        if (is_error) {
            result.is_error = true;
        }
        return result;
    }
    if (tag == "search_result") {
        // The text starts with the heading, so add_line puts each piece of content on a line below
        // it. The error flag is needed for the call alone and dropped, since a text block has
        // nowhere to keep it.
        std::string text = fmt::format("[Search result: {}]", text_member(block, "title"));
        bool is_error = false;
        if (const json* content = member(block, "content"); content != nullptr) {
            append_result_text(text, *content, is_error);
        }
        return TextBlock{std::move(text)};
    }
    // container_upload and the like: a file the model was handed.
    return TextBlock{placeholders::file(text_member(block, "file_id"), "", std::nullopt)};
}

// A tool result's content: one text, or (as current tools write sub-agent results) a list of
// content blocks whose texts, joined by line feeds, become that text. An image or document in
// the list becomes its placeholder where it stood; `left_out` counts those. Tool references (a
// tool search's answer) become one line naming the tools.
Result<std::string> read_tool_result_content(const json& value, std::size_t* left_out) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (!value.is_array()) {
        return invalid_type(value, "a string");
    }
    // Names are gathered over the whole list and written as one last line, wherever the references
    // stood among the texts.
    std::vector<std::string> found_tools;
    std::string joined;
    // A flag and not a test for an empty `joined`, because an empty first text is still a line: ""
    // and "a" give a line feed followed by "a".
    bool first = true;
    const auto add = [&](std::string_view text) {
        if (!first) {
            joined += '\n';
        }
        joined += text;
        first = false;
    };
    for (const auto& element : value) {
        // A bare text or number in the list makes the whole content unreadable, while an object of
        // an unknown type is merely passed over below.
        if (!element.is_object()) {
            return invalid_type(element, "a content block");
        }
        const std::string_view tag = text_member(element, "type");
        if (tag == "image" || tag == "document") {
            add(media_placeholder(element, tag == "image" ? "Image" : "Document"));
            // Callers that do not want the count pass null. Tool references and passed-over
            // objects are not counted, just media.
            if (left_out != nullptr) {
                ++*left_out;
            }
            continue;
        }
        // A tool search answers with the tools it found, by name.
        if (tag == "tool_reference") {
            if (const std::string_view name = text_member(element, "tool_name"); !name.empty()) {
                found_tools.emplace_back(name);
            }
            continue;
        }
        const auto tag_value = element.find("type");
        // Covers a missing type, a type that is not a text, and any kind not handled above.
        if (tag_value == element.end() || *tag_value != "text") {
            continue;  // nothing readable to keep
        }
        const auto text = element.find("text");
        if (text == element.end()) {
            return missing_field("text");
        }
        add(TRY(read_string(*text)));
    }
    if (!found_tools.empty()) {
        // For two references this adds "Tools found: a, b". An empty list, or one with nothing
        // readable, gives an empty text and is not an error.
        add(fmt::format("Tools found: {}", fmt::join(found_tools, ", ")));
    }
    return joined;
}

// Accepts the tag as a name or as its number in kBlockTags, so "thinking" and 3 both give 3, and 4
// is refused. The result is below the size of the list, which the switch in read_content_block
// relies on.
Result<std::size_t> read_block_tag(const json& tag) {
    if (tag.is_string()) {
        const auto& text = tag.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kBlockTags.size(); ++i) {
            if (text == kBlockTags[i]) {
                return i;
            }
        }
        return fail(fmt::format("unknown variant `{}`, expected one of `text`, `tool_use`, `tool_result`, `thinking`",
                                text));
    }
    if (tag.is_number_unsigned()) {
        const auto index = tag.get<std::uint64_t>();
        if (index >= kBlockTags.size()) {
            return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", index));
        }
        return static_cast<std::size_t>(index);
    }
    return invalid_type(tag, "variant identifier");
}

Result<std::string> required_string(const Fields& fields, std::string_view key, std::size_t index) {
    const json* value = fields.required(key, index);
    if (value == nullptr) {
        return missing_field(key);
    }
    return read_string(*value);
}

}  // namespace

std::string_view to_string(MessageType type) {
    switch (type) {
    case MessageType::User:
        return "user";
    case MessageType::Assistant:
        return "assistant";
    case MessageType::Meta:
        return "meta";
    }
    // Reached only by a value outside the three enumerators, which a cast could produce; the
    // function still has to return something then.
    return "user";
}

// Appends the line without a line feed. On failure `out` is cut back to its earlier length, so a
// caller can go on collecting lines in the same string. Only JSON exceptions become an error
// result; others, such as a failed allocation, pass through.
Result<void> append_line(const CanonicalMessage& message, std::string& out) {
    const std::size_t start = out.size();
    // Checked ahead of printing because the direct writer does not report a bad text among the
    // fixed members. Bad texts inside generic values show up during printing, as an exception.
    if (texts_are_utf8(message)) {
        try {
            put_message(out, message);
            return {};
        } catch (const nlohmann::json::exception&) {
            // Without this cut the tree route would append its output behind half a line.
            out.resize(start);  // a generic value held a text that is not UTF-8
        }
    }
    try {
        // An indent of -1 asks for the compact form on one line, and the strict handler makes the
        // dump throw for a bad text where other handlers would replace or skip bytes.
        out += message_json(message).dump(-1, ' ', false, ordered_json::error_handler_t::strict);
        return {};
    } catch (const nlohmann::json::exception& e) {
        out.resize(start);
        return fail(e.what());
    }
}

Result<std::string> to_line(const CanonicalMessage& message) {
    std::string line;
    TRY(append_line(message, line));
    return line;
}

// Drops the error text; callers that need the reason use to_line.
std::optional<std::string> to_line_lenient(const CanonicalMessage& message) {
    auto line = to_line(message);
    if (!line) {
        return std::nullopt;
    }
    return std::move(*line);
}

// Line feeds stand between the lines and not after the last one, so an empty list gives an empty
// text and anyone appending to the result has to add a line feed first.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

// All or nothing: the first message that cannot be written ends the work with its error, and the
// lines made before it are discarded. to_transcript_lenient skips such a message and keeps the
// rest.
Result<std::string> to_transcript(const std::vector<CanonicalMessage>& messages) {
    std::vector<std::string> lines;
    lines.reserve(messages.size());
    for (const auto& message : messages) {
        lines.push_back(TRY(to_line(message)));
    }
    return join_lines(lines);
}

std::string to_transcript_lenient(const std::vector<CanonicalMessage>& messages) {
    std::vector<std::string> lines;
    lines.reserve(messages.size());
    for (const auto& message : messages) {
        if (auto line = to_line_lenient(message)) {
            lines.push_back(std::move(*line));
        }
    }
    return join_lines(lines);
}

// Returns the size in bytes, not in characters or lines, and only after the write has succeeded; a
// failed write passes its error on.
Result<std::uint64_t> write_transcript_file(const std::filesystem::path& path, std::string_view content) {
    TRY(tessaroke::common::write_file_atomic(path, content));
    return static_cast<std::uint64_t>(content.size());
}

// The object form may lack any count and may hold unknown members, which are ignored. The array
// form needs exactly four elements, so [10, 20, null, null] reads and [10, 20] does not.
Result<TokenUsage> read_token_usage(const json& value) {
    if (!value.is_object() && !value.is_array()) {
        return invalid_type(value, "struct TokenUsage");
    }
    if (value.is_array()) {
        TRY(check_length(value, 0, 4, 0, "struct TokenUsage with 4 elements"));
    }
    const Fields fields(value, 0);
    TokenUsage usage;
    usage.input_tokens = TRY(read_optional_count(fields.optional("input_tokens", 0)));
    usage.output_tokens = TRY(read_optional_count(fields.optional("output_tokens", 1)));
    usage.cache_creation_input_tokens = TRY(read_optional_count(fields.optional("cache_creation_input_tokens", 2)));
    usage.cache_read_input_tokens = TRY(read_optional_count(fields.optional("cache_read_input_tokens", 3)));
    return usage;
}

// Decides for both readers which blocks become placeholders: the strict one makes them, the view
// one declines. A kind added here needs a matching case in placeholder_block, or it ends up as a
// file placeholder. "tool_result" is not matched, since the suffix asks for an underscore in
// front.
bool is_left_out_block_kind(std::string_view tag) {
    static constexpr std::array<std::string_view, 8> kinds{
        "image", "document", "redacted_thinking", "server_tool_use", "mcp_tool_use", "mcp_tool_result",
        "search_result", "container_upload"};
    // Results of server-side tools: web_search_tool_result, code_execution_tool_result, ...
    return std::find(kinds.begin(), kinds.end(), tag) != kinds.end() || tag.ends_with("_tool_result");
}

// Reads one block of the four kinds the model has; other tags, the left-out ones included, give an
// "unknown variant" error, so read_content_value picks those out beforehand. `left_out` may be
// null, and is raised only when the block reads as a whole.
Result<ContentBlock> read_content_block(const json& value, std::size_t* left_out) {
    if (!value.is_object() && !value.is_array()) {
        return invalid_type(value, "internally tagged enum ContentBlock");
    }
    const json* tag = nullptr;
    if (value.is_object()) {
        const auto found = value.find("type");
        if (found == value.end()) {
            return missing_field("type");
        }
        tag = &*found;
    } else {
        // Has to come before the element access below and before check_length, which subtracts the
        // leading tag from the size.
        if (value.empty()) {
            return fail("invalid length 0, expected internally tagged enum ContentBlock");
        }
        tag = &value[0];
    }
    const std::size_t index = TRY(read_block_tag(*tag));
    // The offset skips the tag in the array form: in ["text", "hi"] field 0 is "hi".
    const Fields fields(value, 1);
    switch (index) {
    case 0: {
        if (fields.is_array()) {
            TRY(check_length(value, 1, 1, 0, "struct variant ContentBlock::Text with 1 element"));
        }
        return ContentBlock{TextBlock{TRY(required_string(fields, "text", 0))}};
    }
    case 1: {
        if (fields.is_array()) {
            TRY(check_length(value, 1, 3, 0, "struct variant ContentBlock::ToolUse with 3 elements"));
        }
        ToolUseBlock block;
        block.id = TRY(required_string(fields, "id", 0));
        block.name = TRY(required_string(fields, "name", 1));
        // Only a missing input is refused; null and values of any other type are kept as they are,
        // because the input is generic.
        const json* input = fields.required("input", 2);
        if (input == nullptr) {
            return missing_field("input");
        }
        block.input = *input;
        return ContentBlock{std::move(block)};
    }
    case 2: {
        if (fields.is_array()) {
            TRY(check_length(value, 1, 3, 1, "struct variant ContentBlock::ToolResult with 3 elements"));
        }
        ToolResultBlock block;
        block.tool_use_id = TRY(required_string(fields, "tool_use_id", 0));
        const json* content = fields.required("content", 1);
        if (content == nullptr) {
            return missing_field("content");
        }
        // Counted aside first: if the error flag after the content cannot be read, the caller's
        // count has not been touched.
        std::size_t skipped = 0;
        block.content = TRY(read_tool_result_content(*content, &skipped));
        block.is_error = TRY(read_optional_bool(fields.optional("is_error", 2)));
        if (left_out != nullptr) {
            *left_out += skipped;
        }
        return ContentBlock{std::move(block)};
    }
    // Index 3 alone comes here, because read_block_tag returns nothing above it.
    default: {
        if (fields.is_array()) {
            TRY(check_length(value, 1, 1, 0, "struct variant ContentBlock::Thinking with 1 element"));
        }
        return ContentBlock{ThinkingBlock{TRY(required_string(fields, "thinking", 0))}};
    }
    }
}

// An object block tagged with a kind that is left out.
bool is_left_out_block(const json& element) {
    // A block in array form is not recognised as left out, so ["image"] goes on to
    // read_content_block and fails there as an unknown variant.
    if (!element.is_object()) {
        return false;
    }
    const auto tag = element.find("type");
    return tag != element.end() && tag->is_string() && is_left_out_block_kind(tag->get_ref<const std::string&>());
}

Result<ContentValue> read_content_value(const json& value, std::size_t* left_out) {
    if (value.is_string()) {
        return ContentValue{value.get<std::string>()};
    }
    if (!value.is_array()) {
        return fail(std::string(kUntaggedContentError));
    }
    // Counted only when the whole value reads: nothing is left out of content that is refused.
    std::size_t skipped = 0;
    // From here a list is read block by block, in the order of the source. An empty list is valid
    // and gives content with no blocks, which is distinct from an empty text.
    std::vector<ContentBlock> blocks;
    blocks.reserve(value.size());
    for (const auto& element : value) {
        if (is_left_out_block(element)) {
            // The lookup of "type" on a constant value needs the member to exist, and get_ref
            // needs it to be a string; is_left_out_block has just established both.
            blocks.push_back(placeholder_block(element, element["type"].get_ref<const std::string&>()));
            ++skipped;
            continue;
        }
        // The same counter collects the media inside tool results, so an image block beside a tool
        // result with two images gives 3.
        auto block = read_content_block(element, &skipped);
        if (!block) {
            // No partial content: one unreadable block makes the whole value unreadable.
            return fail(std::string(kUntaggedContentError));
        }
        blocks.push_back(std::move(*block));
    }
    if (left_out != nullptr) {
        *left_out += skipped;
    }
    return ContentValue{std::move(blocks)};
}

// Fields are read in a fixed order, so a record with several mistakes reports the first in the
// order role, content, model, usage. The count reaches the caller only at the end, when usage has
// been read as well.
Result<MessageContent> read_message_content(const json& value, std::size_t* left_out) {
    if (!value.is_object() && !value.is_array()) {
        return invalid_type(value, "struct MessageContent");
    }
    if (value.is_array()) {
        TRY(check_length(value, 0, 4, 0, "struct MessageContent with 4 elements"));
    }
    const Fields fields(value, 0);
    MessageContent message;
    message.role = TRY(required_string(fields, "role", 0));
    const json* content = fields.required("content", 1);
    if (content == nullptr) {
        return missing_field("content");
    }
    std::size_t skipped = 0;
    message.content = TRY(read_content_value(*content, &skipped));
    message.model = TRY(read_optional_string(fields.optional("model", 2)));
    const json& usage = fields.optional("usage", 3);
    // Missing and null usage both leave the field unset; an empty object sets it, with all counts
    // absent.
    if (!usage.is_null()) {
        message.usage = TRY(read_token_usage(usage));
    }
    if (left_out != nullptr) {
        *left_out += skipped;
    }
    return message;
}

Result<MessageContent> parse_message_content(std::string_view json_text) {
    // The parsed tree ends with this call. The result is still good afterwards because the strict
    // readers copy the texts into strings, unlike the view readers further down.
    const json value = TRY(tessaroke::common::parse_strict_fast(json_text));
    return read_message_content(value);
}

// ---- the same, from the fast reader's values ----
// Each reader below gives nothing wherever its strict counterpart above fails or reads a form
// other than the plain object one; the caller then goes the strict way for the error text.

namespace {

namespace dom = simdjson::dom;

// The member named `name`; names are unique in what the fast reader gives.
std::optional<dom::element> member_of(dom::object object, std::string_view name) {
    // A linear search through the members, as simdjson keeps an object in source order without an
    // index.
    for (const dom::key_value_pair member : object) {
        if (member.key == name) {
            return member.value;
        }
    }
    return std::nullopt;
}

// Takes an optional so that the result of member_of can be passed straight in; a missing member
// and a wrong type both give nothing. The text is a view into the document.
std::optional<std::string_view> text_of(std::optional<dom::element> value) {
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get_string().value_unsafe();
}

// A field that may be missing or null; the outer nothing is a value of another type.
std::optional<std::optional<std::string_view>> optional_text_of(std::optional<dom::element> value) {
    // Missing or null gives a filled outer optional with nothing inside, so the caller goes on; a
    // number gives an empty outer one, so the caller declines. Testing the result tells whether it
    // was readable, not whether there is a text.
    if (!value || value->is_null()) {
        return std::optional<std::string_view>();
    }
    if (!value->is_string()) {
        return std::nullopt;
    }
    return std::optional<std::string_view>(value->get_string().value_unsafe());
}

std::optional<std::optional<bool>> optional_flag_of(std::optional<dom::element> value) {
    if (!value || value->is_null()) {
        return std::optional<bool>();
    }
    if (!value->is_bool()) {
        return std::nullopt;
    }
    return std::optional<bool>(value->get_bool().value_unsafe());
}

std::optional<std::optional<std::uint32_t>> optional_count_of(dom::element value) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    switch (value.type()) {
    case dom::element_type::NULL_VALUE:
        return std::optional<std::uint32_t>();
    // simdjson reports an integer as INT64 whenever it fits, positive ones included, and uses
    // UINT64 only above 9223372036854775807. Ordinary counts therefore arrive here, and the
    // unsigned case can be refused without a look at its value.
    case dom::element_type::INT64: {
        const std::int64_t count = value.get_int64().value_unsafe();
        if (count < 0 || static_cast<std::uint64_t>(count) > kMax) {
            return std::nullopt;
        }
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(count));
    }
    default:
        return std::nullopt;  // beyond u32 when unsigned, or not an integer
    }
}

std::optional<TokenUsage> read_token_usage_view(dom::element value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    TokenUsage usage;
    // Pairs each name with the field it fills, so one pass over the members serves all four counts
    // in whatever order they come. Names not in the table are ignored, and fields not met stay
    // unset.
    const std::pair<std::string_view, std::optional<std::uint32_t> TokenUsage::*> counts[] = {
        {"input_tokens", &TokenUsage::input_tokens},
        {"output_tokens", &TokenUsage::output_tokens},
        {"cache_creation_input_tokens", &TokenUsage::cache_creation_input_tokens},
        {"cache_read_input_tokens", &TokenUsage::cache_read_input_tokens},
    };
    const dom::object members = value.get_object().value_unsafe();
    for (const dom::key_value_pair member : members) {
        for (const auto& [name, field] : counts) {
            if (member.key == name) {
                const auto count = optional_count_of(member.value);
                if (!count) {
                    return std::nullopt;
                }
                usage.*field = *count;
            }
        }
    }
    return usage;
}

// Only lists of texts: a list holding an image or the like goes the strict way, which writes
// its placeholder.
std::optional<std::variant<std::string_view, std::string>> read_tool_result_content_view(dom::element value) {
    // A single text is borrowed from the document without a copy. A list has no continuous text to
    // point at, so its texts are joined into an owned string; the variant keeps both cases.
    if (value.is_string()) {
        return value.get_string().value_unsafe();
    }
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::string joined;
    bool first = true;
    const dom::array items = value.get_array().value_unsafe();
    for (const dom::element element : items) {
        if (!element.is_object()) {
            return std::nullopt;
        }
        const dom::object item = element.get_object().value_unsafe();
        const auto member = member_of(item, "type");
        // Passed over exactly as the strict reader does, so both give the same text for such a
        // list.
        if (!member || !member->is_string()) {
            continue;  // nothing readable to keep
        }
        // Every other named type is declined, including those the strict reader would merely skip;
        // this costs a second reading but cannot change the result.
        if (text_of(member) != "text") {
            return std::nullopt;
        }
        const auto text = text_of(member_of(item, "text"));
        if (!text) {
            return std::nullopt;
        }
        // As in the strict reader, the flag makes an empty text count as a line.
        if (!first) {
            joined += '\n';
        }
        joined += *text;
        first = false;
    }
    return joined;
}

std::optional<ContentBlockView> read_content_block_view(dom::object block, std::string_view tag) {
    if (tag == "text") {
        const auto text = text_of(member_of(block, "text"));
        return text ? std::optional<ContentBlockView>(TextView{*text}) : std::nullopt;
    }
    if (tag == "tool_use") {
        const auto id = text_of(member_of(block, "id"));
        const auto name = text_of(member_of(block, "name"));
        const auto input = member_of(block, "input");
        if (!id || !name || !input) {
            return std::nullopt;
        }
        // The input stays a handle into the document and is turned into text only by put_generic,
        // so no tree is built for it. The document must live until the line is written.
        return ToolUseView{*id, *name, *input};
    }
    if (tag == "tool_result") {
        const auto id = text_of(member_of(block, "tool_use_id"));
        const auto content = member_of(block, "content");
        if (!id || !content) {
            return std::nullopt;
        }
        auto text = read_tool_result_content_view(*content);
        const auto is_error = optional_flag_of(member_of(block, "is_error"));
        // Tests whether both could be read. An absent flag passes, since the outer optional is
        // filled then, and so does an empty content.
        if (!text || !is_error) {
            return std::nullopt;
        }
        return ToolResultView{*id, std::move(*text), *is_error};
    }
    if (tag == "thinking") {
        const auto thinking = text_of(member_of(block, "thinking"));
        return thinking ? std::optional<ContentBlockView>(ThinkingView{*thinking}) : std::nullopt;
    }
    return std::nullopt;
}

// Blocks that become placeholders go the strict way, which makes them.
std::optional<ContentValueView> read_content_value_view(dom::element value) {
    if (value.is_string()) {
        return value.get_string().value_unsafe();
    }
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<ContentBlockView> blocks;
    const dom::array items = value.get_array().value_unsafe();
    for (const dom::element element : items) {
        if (!element.is_object()) {
            return std::nullopt;
        }
        const dom::object block = element.get_object().value_unsafe();
        const auto tag = text_of(member_of(block, "type"));
        // Covers a missing tag and one given as a number, a form that the strict reader accepts.
        if (!tag) {
            return std::nullopt;
        }
        if (is_left_out_block_kind(*tag)) {
            return std::nullopt;
        }
        auto read = read_content_block_view(block, *tag);
        // One declined block declines the whole list; blocks read so far are dropped, since the
        // strict reader starts again from the beginning.
        if (!read) {
            return std::nullopt;
        }
        blocks.push_back(std::move(*read));
    }
    return blocks;
}

bool view_texts_are_utf8(const MessageView& message) {
    // Every other text comes from the fast reader, which takes only UTF-8.
    return tessaroke::common::is_valid_utf8(message.session_id) && tessaroke::common::is_valid_utf8(message.provider);
}

}  // namespace

// Makes one pass over the members, in whatever order they come, and ignores unknown names. Role,
// model and the texts of the content point into the document, so the result must not outlive it.
std::optional<MessageContentView> read_message_content_view(dom::element value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const dom::object object = value.get_object().value_unsafe();
    MessageContentView message;
    // Content and usage are set aside in the loop and read after it, so a record without a role is
    // declined before any blocks are read.
    std::optional<dom::element> content;
    std::optional<dom::element> usage;
    bool role_seen = false;
    for (const dom::key_value_pair member : object) {
        if (member.key == "role") {
            if (!member.value.is_string()) {
                return std::nullopt;
            }
            message.role = member.value.get_string().value_unsafe();
            role_seen = true;
        } else if (member.key == "content") {
            content = member.value;
        } else if (member.key == "model") {
            const auto model = optional_text_of(member.value);
            if (!model) {
                return std::nullopt;
            }
            message.model = *model;
        } else if (member.key == "usage") {
            usage = member.value;
        }
    }
    // Content that is null still counts as present here and is declined by
    // read_content_value_view, which takes texts and lists only.
    if (!role_seen || !content) {
        return std::nullopt;
    }
    auto read = read_content_value_view(*content);
    if (!read) {
        return std::nullopt;
    }
    message.content = std::move(*read);
    if (usage && !usage->is_null()) {
        message.usage = read_token_usage_view(*usage);
        // The reader's optional is stored directly, so an empty field at this point means that the
        // usage was present but unreadable. Usage without counts gives a filled field and passes.
        if (!message.usage) {
            return std::nullopt;
        }
    }
    return message;
}

// Gives callers outside the unnamed namespace the same escaping that append_line uses, quotes
// included, so that text they write themselves matches byte for byte.
void append_json_text(std::string& out, std::string_view text) { put_string(out, text); }

// Likewise for a value of the fast reader: members come out sorted by name, the same as in a line
// written from a tree.
void append_generic_value(std::string& out, simdjson::dom::element value) { put_generic(out, value); }

// Writes no line feed, like append_line, but gives no error text. The check comes before any
// output, so `out` is unchanged when this returns false and needs no cutting back.
bool append_view_line(const MessageView& message, std::string& out) {
    if (!view_texts_are_utf8(message)) {
        return false;
    }
    put_message(out, message);
    return true;
}

}  // namespace tessaroke::providers::canonical
