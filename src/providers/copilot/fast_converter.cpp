#include "providers/copilot/fast_converter.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "common/fast_json.h"
#include "common/utf8.h"
#include "providers/canonical/message_view.h"
#include "providers/copilot/converter.h"

namespace tessaroke::providers::copilot::fast_converter {
namespace {

namespace dom = simdjson::dom;
using canonical::MessageType;
using canonical::MessageView;
using converter::kNoOutput;
using converter::kProvider;

// The small values the converter makes itself (its providerMetadata, a missing input's null),
// as values of the fast reader: each text parsed once per thread and kept. The fixed ones are
// kept from the start, so that a line's values never push out one another.
class MadeValues {
public:
    MadeValues() {
        for (const std::string_view text :
             {kNull, kUserMetadata, kResultMetadata, kReasoningMetadata,
              std::string_view(R"({"copilot_type":"copilot","has_intention":false})"),
              std::string_view(R"({"copilot_type":"copilot","has_intention":true})")}) {
            (void)get(text);
        }
        for (const char* intention : {"false", "true"}) {
            for (const char* title : {"false", "true"}) {
                (void)get(tool_start_metadata(intention, title));
            }
        }
    }

    static std::string tool_start_metadata(std::string_view intention, std::string_view title) {
        std::string text = R"({"copilot_type":"tool_call_requested","has_intention":)";
        text += intention;
        text += R"(,"has_tool_title":)";
        text += title;
        text += '}';
        return text;
    }

    dom::element get(std::string_view text) {
        if (const auto found = values_.find(text); found != values_.end()) {
            return found->second.root();
        }
        // Event kinds are few; a log of endless made-up ones is not kept without end.
        dom::document& document =
            values_.size() < kKept ? values_.emplace(std::string(text), dom::document()).first->second : spare_;
        // Every text made here is plain JSON, which always reads.
        (void)parser_.parse_into_document(document, text.data(), text.size());
        return document.root();
    }

    // A value of one line only (a turn's data, say), not kept: it lives until the next such.
    dom::element passing(std::string_view text) {
        (void)parser_.parse_into_document(spare_, text.data(), text.size());
        return spare_.root();
    }

    static constexpr std::string_view kNull = "null";
    static constexpr std::string_view kUserMetadata = R"({"copilot_type":"user"})";
    static constexpr std::string_view kResultMetadata = R"({"copilot_type":"tool_result"})";
    static constexpr std::string_view kReasoningMetadata = R"({"copilot_type":"reasoning"})";

private:
    static constexpr std::size_t kKept = 256;
    dom::parser parser_;
    std::map<std::string, dom::document, std::less<>> values_;
    dom::document spare_;  // for one line's value once the kept ones are many
};

MadeValues& made_values() {
    thread_local MadeValues values;
    return values;
}

std::optional<dom::element> member(dom::element data, std::string_view key) {
    if (!data.is_object()) {
        return std::nullopt;
    }
    const dom::object object = data.get_object().value_unsafe();
    auto found = object.at_key(key);
    if (found.error() != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return found.value_unsafe();
}

std::optional<std::string_view> text_of(std::optional<dom::element> value) {
    if (value && value->is_string()) {
        return value->get_string().value_unsafe();
    }
    return std::nullopt;
}

std::optional<std::string_view> text_member(dom::element data, std::string_view key) {
    return text_of(member(data, key));
}

// "content" when present (its text, else empty), otherwise "text".
std::string_view message_text(dom::element data) {
    if (const auto content = member(data, "content")) {
        return text_of(content).value_or("");
    }
    return text_member(data, "text").value_or("");
}

// The first of the two keys present decides.
std::optional<dom::element> first_member(dom::element data, std::string_view key, std::string_view other) {
    auto value = member(data, key);
    return value ? value : member(data, other);
}

// A whole number not below zero; none otherwise.
std::optional<std::uint64_t> token_count(dom::element data, std::string_view key) {
    const auto value = member(data, key);
    if (!value) {
        return std::nullopt;
    }
    if (value->type() == dom::element_type::UINT64) {
        return value->get_uint64().value_unsafe();
    }
    if (value->type() == dom::element_type::INT64) {
        const std::int64_t count = value->get_int64().value_unsafe();
        return count < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(count));
    }
    return std::nullopt;
}

std::uint32_t saturated(std::uint64_t count) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

const char* flag(bool value) { return value ? "true" : "false"; }

// A text that JSON holds between quotes as it is.
bool is_plain(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; });
}

MessageView base_message(const EventView& event, std::string_view session_id, const std::optional<std::string>& cwd) {
    MessageView message;
    message.uuid = event.id;
    message.timestamp = event.timestamp;
    message.session_id = session_id;
    message.provider = kProvider;
    if (cwd) {
        message.cwd = *cwd;
    }
    message.user_type = "external";
    if (event.agent_id) {
        message.is_sidechain = true;  // a sub-agent's work, interleaved with the main agent's
    }
    return message;
}

// The result's own text where it is one as written; none where it would be printed JSON.
std::optional<std::string_view> result_text(dom::element data) {
    const auto result = member(data, "result");
    if (!result) {
        return "";
    }
    if (result->is_string()) {
        return result->get_string().value_unsafe();
    }
    return text_of(member(*result, "content"));
}

// The converter's metadata of a turn or model event as JSON text: the data's members (none
// when it is no object) with "copilot_type" set to the event's kind. False for a member name
// that would need escaping, which the converter writes.
bool turn_metadata(const EventView& event, std::string& text) {
    text = "{";
    if (dom::object object; event.data.get(object) == simdjson::SUCCESS) {
        for (const dom::key_value_pair member : object) {
            if (!is_plain(member.key)) {
                return false;
            }
            if (member.key == "copilot_type") {
                continue;  // set below, as the converter sets it
            }
            text += '"';
            text += member.key;
            text += "\":";
            text += simdjson::minify(member.value);
            text += ',';
        }
    }
    text += R"("copilot_type":")";
    text += event.type;
    text += "\"}";
    return true;
}

// What a reply's reasoning line is made of beside the reply's own.
struct ThinkingLine {
    std::optional<MessageView> message;
    std::string uuid;
    std::vector<canonical::ContentBlockView> blocks;
};

// The event's line as a view, and its reasoning line before it in `thinking`; none where the
// converter must make it.
std::optional<MessageView> to_view(const EventView& event, std::string_view session_id,
                                   const std::optional<std::string>& cwd, const parser::ConversionState& state,
                                   std::string& scratch, std::string& made_text,
                                   std::vector<canonical::ContentBlockView>& blocks, ThinkingLine& thinking) {
    MadeValues& made = made_values();
    const dom::element data = event.data;
    MessageView message = base_message(event, session_id, cwd);
    if (event.type == "user.message") {
        message.type = MessageType::User;
        message.message.role = "user";
        message.message.content = text_member(data, "content").value_or("");
        message.provider_metadata = made.get(MadeValues::kUserMetadata);
    } else if (event.type == "assistant.message") {
        const std::string_view text = message_text(data);
        message.type = MessageType::Assistant;
        message.message.role = "assistant";
        message.message.content = text;
        message.provider_metadata =
            made.get(text_member(data, "intentionSummary") ? R"({"copilot_type":"copilot","has_intention":true})"
                                                           : R"({"copilot_type":"copilot","has_intention":false})");
        message.message.model = text_member(data, "model");
        // Reasoning with an empty reply text is the reply; beside a text, a line of its own first.
        if (const auto reasoning = text_member(data, "reasoningText"); reasoning && !reasoning->empty()) {
            if (text.empty()) {
                blocks.emplace_back(canonical::ThinkingView{*reasoning});
                message.message.content = std::move(blocks);
            } else {
                thinking.uuid.assign(event.id);
                thinking.uuid += converter::kThinkingSuffix;
                thinking.blocks.emplace_back(canonical::ThinkingView{*reasoning});
                thinking.message = message;
                thinking.message->uuid = thinking.uuid;
                thinking.message->message.content = std::move(thinking.blocks);
                thinking.message->provider_metadata = made.get(MadeValues::kReasoningMetadata);
            }
        }
        if (const auto output = token_count(data, "outputTokens"); output && !state.usage_records) {
            message.message.usage = canonical::TokenUsage{.output_tokens = saturated(*output)};
        }
    } else if (event.type == "tool.execution_start") {
        const auto name = text_of(first_member(data, "toolName", "name"));
        const auto arguments = member(data, "arguments");
        if (!name || (arguments && arguments->is_string())) {
            return std::nullopt;  // the converter warns of the one and reads the other as JSON
        }
        const std::string_view id = text_of(first_member(data, "toolCallId", "callId")).value_or(event.id);
        message.uuid = id;
        message.type = MessageType::Assistant;
        message.message.role = "assistant";
        const dom::element input = arguments && !arguments->is_null() ? *arguments : made.get(MadeValues::kNull);
        blocks.emplace_back(canonical::ToolUseView{id, *name, input});
        message.message.content = std::move(blocks);
        message.provider_metadata = made.get(MadeValues::tool_start_metadata(
            flag(text_member(data, "intentionSummary").has_value()), flag(text_member(data, "toolTitle").has_value())));
    } else if (event.type == "tool.execution_complete") {
        const std::string_view id = text_of(first_member(data, "toolCallId", "callId")).value_or(event.id);
        const auto success = member(data, "success");
        const bool failed = success && success->is_bool() && !success->get_bool().value_unsafe();
        std::optional<std::string_view> text;
        if (failed) {
            // A failed tool often has no result at all, only the error's message.
            const auto result = member(data, "result");
            text = result ? text_member(*result, "content").value_or("") : "";
            if (text->empty()) {
                const auto error = member(data, "error");
                text = error ? text_member(*error, "message").value_or("") : "";
            }
            if (text->empty() && result) {
                text = result_text(data);
            }
        } else {
            text = result_text(data);
        }
        if (!text || id.empty()) {
            return std::nullopt;  // printed JSON, or the converter's refusal
        }
        bool command_failed = false;
        if (const auto shell = member(data, "shellExecution")) {
            if (const auto code = member(*shell, "exitCode")) {
                // The converter's own reading of the code, on the one small value.
                command_failed =
                    converter::command_failed(nlohmann::json::parse(simdjson::minify(*code), nullptr, false));
            }
        }
        scratch.assign(event.id);
        scratch += "_result";
        message.uuid = scratch;
        message.type = MessageType::User;
        message.parent_uuid = id;
        message.message.role = "user";
        blocks.emplace_back(canonical::ToolResultView{id, text->empty() ? kNoOutput : *text, failed || command_failed});
        message.message.content = std::move(blocks);
        message.provider_metadata = made.get(MadeValues::kResultMetadata);
    } else if (converter::is_turn_or_model_change(event.type)) {
        // A turn's edges come twice a turn: their metadata is the event's data with its kind.
        if (!is_plain(event.type) || !turn_metadata(event, scratch)) {
            return std::nullopt;
        }
        message.type = MessageType::Meta;
        message.message.role = "meta";
        message.message.content = std::string_view();
        if (event.type == "session.model_change") {
            if (const auto model = text_member(data, "newModel")) {
                made_text = "Model changed to ";
                made_text += *model;
                message.message.content = std::string_view(made_text);
            }
        }
        message.is_meta = true;
        message.provider_metadata = made.passing(scratch);
    } else if (event.type == "session.start" || event.type == "session.info" || event.type == "abort" ||
               event.type == "session.error" || event.type == "session.usage_record" ||
               event.type == "session.shutdown" || event.type == "session.compaction_complete") {
        return std::nullopt;
    } else {
        if (!is_plain(event.type)) {
            return std::nullopt;
        }
        message.type = MessageType::Meta;
        message.message.role = "assistant";
        message.message.content = message_text(data);
        message.is_meta = true;
        scratch = R"({"copilot_type":")";
        scratch += event.type;
        scratch += R"(","warning":"unknown_type"})";
        message.provider_metadata = made.get(scratch);
    }
    return message;
}

}  // namespace

std::optional<EventView> read_event(std::string_view line, std::size_t readable_after) {
    const auto value = tessaroke::common::parse_strict_view(line, readable_after);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    EventView event;
    bool has_type = false, has_id = false, has_timestamp = false, has_data = false;
    const dom::object object = value->get_object().value_unsafe();
    for (const dom::key_value_pair field : object) {
        const auto text = text_of(field.value);
        if (field.key == "type") {
            if (!text) {
                return std::nullopt;
            }
            event.type = *text;
            has_type = true;
        } else if (field.key == "id") {
            if (!text) {
                return std::nullopt;
            }
            event.id = *text;
            has_id = true;
        } else if (field.key == "timestamp") {
            if (!text) {
                return std::nullopt;
            }
            event.timestamp = *text;
            has_timestamp = true;
        } else if (field.key == "data") {
            event.data = field.value;
            has_data = true;
        } else if (field.key == "parentId") {
            if (!text && !field.value.is_null()) {
                return std::nullopt;
            }
            event.parent_id = text;
        } else if (field.key == "agentId") {
            event.agent_id = text;  // only a text names a sub-agent
        }
    }
    if (!has_type || !has_id || !has_timestamp || !has_data) {
        return std::nullopt;
    }
    return event;
}

bool append_lines(const EventView& event, std::string_view session_id, const std::optional<std::string>& cwd,
                  parser::ConversionState& state, std::string& out, bool lines_before) {
    if (cwd && !tessaroke::common::is_valid_utf8(*cwd)) {
        return false;  // the converter leaves its lines out, with its reason
    }
    std::string made;
    std::string text;
    std::vector<canonical::ContentBlockView> blocks;
    ThinkingLine thinking;
    const auto message = to_view(event, session_id, cwd, state, made, text, blocks, thinking);
    if (!message) {
        return false;
    }
    const std::size_t before = out.size();
    const MessageView* const lines[] = {thinking.message ? &*thinking.message : nullptr, &*message};
    for (const MessageView* line : lines) {
        if (line == nullptr) {
            continue;
        }
        if (!out.empty() || lines_before) {
            out.push_back('\n');
        }
        if (!canonical::append_view_line(*line, out)) {
            out.resize(before);
            return false;
        }
    }
    converter::carry_state(state, event.type, token_count(event.data, "outputTokens"));
    return true;
}

}  // namespace tessaroke::providers::copilot::fast_converter
