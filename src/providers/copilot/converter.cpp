/*
 * Turns parsed Copilot events into canonical messages and appends those as lines to a text buffer.
 * append_canonical_lines takes the events in order, convert_event_to_canonical picks a builder by
 * event type, and the builders fill a common base message with their own role, content and
 * metadata. Output tokens can be reported on replies, on usage records and in shutdown totals, so
 * ConversionState carries from event to event what was already reported. Each event is converted
 * with the state left by the events before it, and only then does carry_state update that state.
 */
#include "providers/copilot/converter.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json.h"
#include "providers/common/compaction.h"
#include "providers/common/outcome.h"
#include "providers/common/token_usage.h"

namespace tessaroke::providers::copilot::converter {
namespace {

using json = nlohmann::json;
using canonical::MessageType;
using parser::CopilotEvent;

// Gives null for a missing key and for data that is not an object, so callers can chain lookups
// without checking shapes first. A key holding JSON null still gives a pointer. The pointer refers
// into `data` and is valid only as long as that value lives unchanged.
const json* member(const json& data, const char* key) {
    if (!data.is_object()) {
        return nullptr;
    }
    const auto found = data.find(key);
    return found == data.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const json& data, const char* key) {
    const json* value = member(data, key);
    if (value && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// "content" when present (its text, else empty), otherwise "text".
std::string message_text(const json& data) {
    if (member(data, "content")) {
        return text_member(data, "content").value_or("");
    }
    return text_member(data, "text").value_or("");
}

// The first of the two keys present decides; a value that is not a text gives the event's id.
std::string call_id(const CopilotEvent& event) {
    // tool_start and tool_complete both take their id from here, which is what ties a result to
    // its call. A "toolCallId" holding null counts as present, so "callId" is not tried then.
    const json* value = member(event.data, "toolCallId");
    if (!value) {
        value = member(event.data, "callId");
    }
    return value && value->is_string() ? value->get<std::string>() : event.id;
}

// As in call_id, the first key present decides: a "toolName" that is not a string gives no name,
// even when "name" holds one.
std::optional<std::string> tool_name(const json& data) {
    const json* value = member(data, "toolName");
    if (!value) {
        value = member(data, "name");
    }
    if (value && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// Arguments may come as JSON or as a string holding JSON. A string that parse_record cannot read
// is kept as a plain JSON string, so the input is not lost; missing and null arguments both become
// JSON null.
json tool_input(const json& data) {
    const json* arguments = member(data, "arguments");
    if (!arguments || arguments->is_null()) {
        return nullptr;
    }
    if (arguments->is_string()) {
        const auto& text = arguments->get_ref<const std::string&>();
        auto parsed = tessaroke::common::parse_record(text);
        return parsed ? std::move(*parsed) : json(text);
    }
    return *arguments;
}

// The result's own text: a text as it is, else its "content" (as text or compact JSON), else
// the whole value as compact JSON.
std::string result_text(const json& data) {
    const json* result = member(data, "result");
    if (!result) {
        return "";
    }
    if (result->is_string()) {
        return result->get<std::string>();
    }
    if (const json* content = member(*result, "content")) {
        return content->is_string() ? content->get<std::string>() : tessaroke::common::dump_compact(*content);
    }
    return tessaroke::common::dump_compact(*result);
}

// A token count as the tool writes it: a whole number not below zero; none otherwise.
std::optional<std::uint64_t> token_count(const json& data, const char* key) {
    const json* value = member(data, key);
    // is_number_integer holds for signed and unsigned integers but not for floats, so 12.0 gives
    // no count, just as "12" does.
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    // Counts above the signed 64-bit maximum exist only in the unsigned form, so that form is read
    // first, without passing through a signed type.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    const auto signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(signed_value));
}

// The canonical usage fields are 32-bit: a larger count stays at the largest one.
std::uint32_t saturated(std::uint64_t count) {
    // For example 5000000000 becomes 4294967295; the bare cast would wrap it to 705032704.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// Adds `count` to `total`, which stays absent while nothing was counted.
void add_tokens(std::optional<std::uint64_t>& total, std::optional<std::uint64_t> count) {
    // A counted zero makes the total present as 0, which narrowed tells apart from a total that
    // was never touched.
    if (count) {
        total = total.value_or(0) + *count;
    }
}

// One model's (or one call's) four counts added to the totals. The tool's input count holds
// its cache reads and writes: each token is counted once, as what it was.
void add_usage(const json& usage, std::optional<std::uint64_t>& input, std::optional<std::uint64_t>& output,
               std::optional<std::uint64_t>& cache_read, std::optional<std::uint64_t>& cache_write) {
    const auto read = token_count(usage, "cacheReadTokens");
    const auto write = token_count(usage, "cacheWriteTokens");
    // Missing cache counts are passed on as zero here, but are added below as missing, so they do
    // not make the cache totals present. Without "inputTokens" the input total is left alone,
    // whatever the cache counts say.
    if (const auto model_input = token_count(usage, "inputTokens")) {
        add_tokens(input,
                   providers::common::token_usage::uncached_input(*model_input, read.value_or(0), write.value_or(0)));
    }
    add_tokens(output, token_count(usage, "outputTokens"));
    add_tokens(cache_read, read);
    add_tokens(cache_write, write);
}

// The canonical usage of the counts, none when nothing was counted.
std::optional<canonical::TokenUsage> narrowed(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                                              std::optional<std::uint64_t> cache_read,
                                              std::optional<std::uint64_t> cache_write) {
    if (!input && !output && !cache_read && !cache_write) {
        return std::nullopt;
    }
    const auto narrow = [](std::optional<std::uint64_t> count) {
        return count ? std::optional<std::uint32_t>(saturated(*count)) : std::nullopt;
    };
    // TokenUsage takes the cache write before the cache read, the reverse of this function's
    // parameters. All four have the same type, so a swapped pair would compile and go unnoticed.
    return canonical::TokenUsage{narrow(input), narrow(output), narrow(cache_write), narrow(cache_read)};
}

// The fields shared by all lines. The uuid is the event's id and the parent stays unset; builders
// that emit a second line for one event, or link to another line, must set these themselves
// afterwards.
CanonicalMessage base_message(const CopilotEvent& event, std::string_view session_id,
                              const std::optional<std::string>& cwd) {
    CanonicalMessage message;
    message.uuid = event.id;
    message.timestamp = event.timestamp;
    message.session_id = std::string(session_id);
    message.provider = std::string(kProvider);
    message.cwd = cwd;
    message.user_type = "external";
    if (event.agent_id) {
        message.is_sidechain = true;  // a sub-agent's work, interleaved with the main agent's
    }
    return message;
}

// Completes a message passed by value. The metadata replaces whatever was there, so additions to
// it must come after this call. `meta` can only switch the flag on: false leaves is_meta as it
// was.
CanonicalMessage text_message(CanonicalMessage message, MessageType type, std::string role, std::string text,
                              json metadata, bool meta) {
    message.type = type;
    message.message.role = std::move(role);
    message.message.content = std::move(text);
    message.provider_metadata = std::move(metadata);
    if (meta) {
        message.is_meta = true;
    }
    return message;
}

CanonicalMessage session_start(const CopilotEvent& event, std::string_view session_id,
                               const std::optional<std::string>& cwd) {
    CanonicalMessage message = base_message(event, session_id, cwd);
    // base_message marks every line "external"; the start line carries no user type. Its metadata
    // is the event's data as it stands, with no "copilot_type" added.
    message.user_type.reset();
    message.parent_uuid = event.parent_id;
    return text_message(std::move(message), MessageType::Meta, "meta", "Session started", event.data, true);
}

CanonicalMessage tool_start(const CopilotEvent& event, std::string_view session_id,
                            const std::optional<std::string>& cwd) {
    const std::string id = call_id(event);
    auto name = tool_name(event.data);
    // A call without a name is still converted, under the name "unknown", so a later result has a
    // call to point to.
    if (!name) {
        std::cerr << "Warning: Tool name not found in event data. Event: " << tessaroke::common::dump_compact(event.data)
                  << '\n';
    }
    CanonicalMessage message = base_message(event, session_id, cwd);
    // The line is filed under the call's id instead of the event's, because tool_complete sets its
    // parent to that same id.
    message.uuid = id;
    message.type = MessageType::Assistant;
    message.message.role = "assistant";
    message.message.content =
        std::vector<canonical::ContentBlock>{canonical::ToolUseBlock{id, name.value_or("unknown"), tool_input(event.data)}};
    // Only the presence of the intention and the title is recorded, not their text.
    message.provider_metadata = json{{"copilot_type", "tool_call_requested"},
                                     {"has_intention", text_member(event.data, "intentionSummary").has_value()},
                                     {"has_tool_title", text_member(event.data, "toolTitle").has_value()}};
    return message;
}

Result<CanonicalMessage> tool_complete(const CopilotEvent& event, std::string_view session_id,
                                       const std::optional<std::string>& cwd) {
    const std::string id = call_id(event);
    const json* success = member(event.data, "success");
    // Only an explicit boolean false is a failure; a missing "success" or one of another type
    // counts as success.
    const bool failed = success && success->is_boolean() && !success->get<bool>();
    // A shell command can end with a failing exit code although the tool itself reports success,
    // so the code is looked at separately and joined with `failed` in the result block.
    const json* shell = member(event.data, "shellExecution");
    const json* exit_code = shell ? member(*shell, "exitCode") : nullptr;
    std::string text;
    if (failed) {
        // A failed tool often has no result at all, only the error's message.
        const json* result = member(event.data, "result");
        text = result ? text_member(*result, "content").value_or("") : "";
        // The error's message is preferred to dumping a result without usable content. With result
        // {"code":2} and error message "denied" the text is "denied"; without the error it is
        // {"code":2}, from the step below. A result that is a plain string also gets its turn
        // there, since it has no "content" member.
        if (text.empty()) {
            const json* error = member(event.data, "error");
            text = error ? text_member(*error, "message").value_or("") : "";
        }
        if (text.empty() && result) {
            text = result_text(event.data);
        }
    } else {
        text = result_text(event.data);
    }
    // call_id can give an empty string in two ways: the key holds one, or the fallback event id is
    // empty. Neither could be linked to a call, so the event is refused.
    if (id.empty()) {
        return fail(fmt::format("Tool result missing required fields: call_id='{}', result_content length={}", id,
                                text.size()));
    }
    // Reached by a tool that succeeded silently as well as by a failure with neither result nor
    // message.
    if (text.empty()) {
        text = kNoOutput;
    }
    CanonicalMessage message = base_message(event, session_id, cwd);
    // The suffix keeps the line from being its own parent: when the data has no call id, `id` is
    // the event's id, which is also what base_message put in uuid.
    message.uuid = event.id + "_result";
    message.type = MessageType::User;
    message.parent_uuid = id;
    message.message.role = "user";
    message.message.content = std::vector<canonical::ContentBlock>{
        canonical::ToolResultBlock{id, std::move(text), failed || (exit_code && command_failed(*exit_code))}};
    message.provider_metadata = json{{"copilot_type", "tool_result"}};
    return message;
}

// A reply's reasoning goes on a line of its own before the answer, so the answer is never
// drawn as reasoning nor hidden with it; the answer's line keeps the usage and the metadata.
// Reasoning with an empty reply text is the reply's one line.
std::vector<CanonicalMessage> assistant_messages(const CopilotEvent& event, std::string_view session_id,
                                                 const std::optional<std::string>& cwd, const ConversionState& state) {
    // The text is handed on as a copy, because whether it is empty is tested again below.
    std::string text = message_text(event.data);
    CanonicalMessage message =
        text_message(base_message(event, session_id, cwd), MessageType::Assistant, "assistant", text,
                     json{{"copilot_type", "copilot"},
                          {"has_intention", text_member(event.data, "intentionSummary").has_value()}},
                     false);
    message.message.model = text_member(event.data, "model");
    std::vector<CanonicalMessage> messages;
    if (auto reasoning = text_member(event.data, "reasoningText"); reasoning && !reasoning->empty()) {
        std::vector<canonical::ContentBlock> thought{canonical::ThinkingBlock{std::move(*reasoning)}};
        // With no answer text the thought replaces the empty content, and this one line keeps the
        // event's id, the metadata and the usage.
        if (text.empty()) {
            message.message.content = std::move(thought);
        } else {
            // The copy takes over the model but not the usage, which is set further down. Setting
            // the usage before this copy would count the same output tokens on both lines.
            CanonicalMessage thinking = message;
            // Both lines come from one event, so the reasoning line needs an id of its own; the
            // answer keeps the event's id.
            thinking.uuid += std::string(kThinkingSuffix);
            thinking.message.content = std::move(thought);
            thinking.provider_metadata = json{{"copilot_type", "reasoning"}};
            messages.push_back(std::move(thinking));
        }
    }
    // Once a usage record has been seen, replies no longer carry counts and the records report
    // them instead. Until then the count goes here, and carry_state notes it so that it can be
    // subtracted later.
    if (auto output = token_count(event.data, "outputTokens"); output && !state.usage_records) {
        message.message.usage = canonical::TokenUsage{.output_tokens = saturated(*output)};
    }
    messages.push_back(std::move(message));
    return messages;
}

// A boundary line, then the summary the tool wrote when there is one; a compaction that did not
// succeed changed nothing and stays a plain meta line.
std::vector<CanonicalMessage> compaction_messages(const CopilotEvent& event, std::string_view session_id,
                                                  const std::optional<std::string>& cwd) {
    // The same rule as for tools: only an explicit false takes this path, and a missing "success"
    // is treated as a finished compaction.
    const json* success = member(event.data, "success");
    if (success && success->is_boolean() && !success->get<bool>()) {
        json metadata{{"copilot_type", event.type}, {"success", false}};
        if (const json* error = member(event.data, "error")) {
            metadata["error"] = *error;
        }
        return {text_message(base_message(event, session_id, cwd), MessageType::Meta, "meta", "Compaction failed",
                             std::move(metadata), true)};
    }
    providers::common::compaction::Boundary boundary;
    boundary.pre_tokens = token_count(event.data, "preCompactionTokens");
    boundary.post_tokens = token_count(event.data, "postCompactionTokens");
    boundary.extra = json{{"copilot_type", event.type}};
    for (const char* key : {"checkpointNumber", "checkpointPath"}) {
        // Null values are left out, so a key in the metadata means that the tool gave a value.
        if (const json* value = member(event.data, key); value && !value->is_null()) {
            boundary.extra[key] = *value;
        }
    }
    std::vector<CanonicalMessage> messages;
    messages.push_back(text_message(base_message(event, session_id, cwd), MessageType::Meta,
                                    std::string(providers::common::compaction::kRole),
                                    std::string(providers::common::compaction::kBoundaryText),
                                    providers::common::compaction::boundary_metadata(boundary), true));
    if (auto summary = text_member(event.data, "summaryContent"); summary && !summary->empty()) {
        CanonicalMessage line = text_message(base_message(event, session_id, cwd), MessageType::User, "user",
                                             std::move(*summary), json{{"copilot_type", "compaction_summary"}}, false);
        // The boundary line already uses the event's id, so the summary gets a suffixed one and
        // names the boundary as its parent.
        line.uuid = event.id + "_summary";
        line.parent_uuid = event.id;
        // Must follow text_message, which would overwrite the mark along with the rest of the
        // metadata.
        providers::common::compaction::mark_summary(line.provider_metadata);
        messages.push_back(std::move(line));
    }
    return messages;
}

}  // namespace

// Leaves both the reading of the value and the choice of which codes mean failure to the shared
// outcome helpers; tool_complete relies on the answer for its error flag.
bool command_failed(const json& exit_code) {
    return providers::common::outcome::failed(providers::common::outcome::exit_code_of(exit_code));
}

namespace {

// A meta line of token counts, the event's data kept in its metadata beside its kind; the
// analytics keep a line for its text, so it has one.
CanonicalMessage counts_line(const CopilotEvent& event, std::string_view session_id,
                             const std::optional<std::string>& cwd, std::string text) {
    // Assigning a key on a JSON string, number or array throws, so data that is not an object is
    // replaced by an empty object. The kind is written last and wins over a "copilot_type" in the
    // data.
    json metadata = event.data.is_object() ? event.data : json::object();
    metadata["copilot_type"] = event.type;
    return text_message(base_message(event, session_id, cwd), MessageType::Meta, "meta", std::move(text),
                        std::move(metadata), true);
}

}  // namespace

// Sums the per-model totals of the segment, then drops what other lines already reported. For two
// models with 30 and 20 output tokens the line reports 50 if no reply in the segment carried a
// count, and no output otherwise; the input and cache totals stay in both cases.
CanonicalMessage convert_shutdown_message(const CopilotEvent& event, std::string_view session_id,
                                          const std::optional<std::string>& cwd, const ConversionState& state) {
    CanonicalMessage message = counts_line(event, session_id, cwd, "Session ended");
    std::optional<std::uint64_t> input, output, cache_read, cache_write;
    if (const json* models = member(event.data, "modelMetrics"); models && models->is_object()) {
        for (const auto& [model, metrics] : models->items()) {
            const json* usage = member(metrics, "usage");
            // A model without usage is skipped and does not spoil the sums of the others.
            if (!usage) {
                continue;
            }
            add_usage(*usage, input, output, cache_read, cache_write);
        }
    }
    if (state.segment_has_output) {
        output.reset();  // already on the segment's assistant lines
    }
    // With usage records in the session, each call's counts are on its own record's line, so these
    // totals would repeat them.
    if (!state.usage_records) {
        message.message.usage = narrowed(input, output, cache_read, cache_write);
    }
    return message;
}

CanonicalMessage convert_usage_record(const CopilotEvent& event, std::string_view session_id,
                                      const std::optional<std::string>& cwd, const ConversionState& state) {
    CanonicalMessage message = counts_line(event, session_id, cwd, "Model call");
    std::optional<std::uint64_t> input, output, cache_read, cache_write;
    // The record's counts and model sit under "usage"; without that object the line is still
    // written, but carries no usage.
    if (const json* usage = member(event.data, "usage"); usage && usage->is_object()) {
        message.message.model = text_member(*usage, "model");
        add_usage(*usage, input, output, cache_read, cache_write);
    }
    // Replies seen before the first record carried their own output. With 120 tokens here and 80
    // on replies, 40 remain; with 150 on replies the min keeps the unsigned subtraction at 0
    // instead of wrapping. After that first record message_output stays 0, so later records report
    // their output whole.
    if (output) {
        *output -= std::min(*output, state.message_output);  // already on the messages' lines
    }
    message.message.usage = narrowed(input, output, cache_read, cache_write);
    return message;
}

// Moves the state past one event. The two halves have different lifetimes: segment_has_output
// lasts until a shutdown or resume, while usage_records is never cleared here and so holds for the
// rest of the state's life.
void carry_state(ConversionState& state, std::string_view type, std::optional<std::uint64_t> output_tokens) {
    if (type == "session.shutdown" || type == "session.resume") {
        state.segment_has_output = false;  // the next segment's totals start again from zero
    } else if (type == "session.usage_record") {
        state.usage_records = true;
        // The record just converted has subtracted this sum; keeping it would subtract the same
        // tokens again from the next record.
        state.message_output = 0;
    } else if (type == "assistant.message" && output_tokens) {
        // Set for a count of zero too, since it is the presence of a count that matters.
        state.segment_has_output = true;
        if (!state.usage_records) {
            state.message_output += *output_tokens;
        }
    }
}

// The reason is sought in three places in turn, ending with the event's type, so there is one even
// when the data says nothing usable.
CanonicalMessage convert_error_message(const CopilotEvent& event, std::string_view session_id,
                                       const std::optional<std::string>& cwd) {
    namespace outcome = providers::common::outcome;
    CanonicalMessage message = base_message(event, session_id, cwd);
    message.provider_metadata = json{{"copilot_type", event.type}};
    // A record without a message still says what kind of failure it was.
    std::string reason = outcome::failure_reason(event.data)
                             .or_else([&] { return text_member(event.data, "errorType"); })
                             .value_or(event.type);
    outcome::mark_failed_reply(message, std::move(reason), event.data.is_object() ? event.data : json::object());
    return message;
}

CanonicalMessage convert_info_message(const CopilotEvent& event, std::string_view session_id,
                                      const std::optional<std::string>& cwd) {
    json metadata{{"copilot_type", "info"}};
    // A type that is not a string is left out of the metadata, and a missing message gives a line
    // with empty text.
    if (auto info_type = text_member(event.data, "infoType")) {
        metadata["infoType"] = std::move(*info_type);
    }
    return text_message(base_message(event, session_id, cwd), MessageType::Meta, "meta",
                        text_member(event.data, "message").value_or(""), std::move(metadata), true);
}

CanonicalMessage convert_abort_message(const CopilotEvent& event, std::string_view session_id,
                                       const std::optional<std::string>& cwd) {
    // The fallback shows up in both places: the text reads "Session aborted: unknown" and the
    // metadata's reason is "unknown".
    const std::string reason = text_member(event.data, "reason").value_or("unknown");
    return text_message(base_message(event, session_id, cwd), MessageType::Meta, "meta", "Session aborted: " + reason,
                        json{{"copilot_type", "abort"}, {"reason", reason}}, true);
}

// Decides which events convert_turn_message receives. A type added here without a case there gets
// a line with empty text.
bool is_turn_or_model_change(std::string_view type) {
    return type == "assistant.turn_start" || type == "assistant.turn_end" || type == "session.model_change";
}

CanonicalMessage convert_turn_message(const CopilotEvent& event, std::string_view session_id,
                                      const std::optional<std::string>& cwd) {
    json metadata = event.data.is_object() ? event.data : json::object();
    metadata["copilot_type"] = event.type;
    std::string text;
    // Turn starts and ends keep an empty text, as does a model change whose "newModel" is not a
    // string; what they hold is found only in the metadata.
    if (event.type == "session.model_change") {
        if (const auto model = text_member(event.data, "newModel")) {
            text = "Model changed to " + *model;
        }
    }
    return text_message(base_message(event, session_id, cwd), MessageType::Meta, "meta", std::move(text),
                        std::move(metadata), true);
}

CanonicalMessage convert_unknown_message(const CopilotEvent& event, std::string_view session_id,
                                         const std::optional<std::string>& cwd) {
    // The role is "assistant" although the type is Meta. Of the event's data only the text is
    // kept, and the warning key lets such lines be found later.
    return text_message(base_message(event, session_id, cwd), MessageType::Meta, "assistant", message_text(event.data),
                        json{{"copilot_type", event.type}, {"warning", "unknown_type"}}, true);
}

// Maps one event to its lines in output order. The state is read only here, so a caller converting
// a series must call carry_state itself after each event.
Result<std::vector<CanonicalMessage>> convert_event_to_canonical(const CopilotEvent& event, std::string_view session_id,
                                                                 const std::optional<std::string>& cwd,
                                                                 const ConversionState& state) {
    std::vector<CanonicalMessage> messages;
    if (event.type == "session.start") {
        messages.push_back(session_start(event, session_id, cwd));
    } else if (event.type == "user.message") {
        // Reads "content" alone, without the fallback to "text" that replies and unknown events
        // have.
        messages.push_back(text_message(base_message(event, session_id, cwd), MessageType::User, "user",
                                        text_member(event.data, "content").value_or(""),
                                        json{{"copilot_type", "user"}}, false));
    } else if (event.type == "assistant.message") {
        messages = assistant_messages(event, session_id, cwd, state);
    } else if (event.type == "tool.execution_start") {
        messages.push_back(tool_start(event, session_id, cwd));
    } else if (event.type == "tool.execution_complete") {
        // TRY hands a failure straight back to the caller; no other branch can produce one.
        messages.push_back(TRY(tool_complete(event, session_id, cwd)));
    } else if (event.type == "session.info") {
        messages.push_back(convert_info_message(event, session_id, cwd));
    } else if (event.type == "session.error") {
        messages.push_back(convert_error_message(event, session_id, cwd));
    } else if (event.type == "abort") {
        messages.push_back(convert_abort_message(event, session_id, cwd));
    } else if (event.type == "session.shutdown") {
        messages.push_back(convert_shutdown_message(event, session_id, cwd, state));
    } else if (event.type == "session.usage_record") {
        messages.push_back(convert_usage_record(event, session_id, cwd, state));
    } else if (event.type == "session.compaction_complete") {
        messages = compaction_messages(event, session_id, cwd);
    } else if (is_turn_or_model_change(event.type)) {
        messages.push_back(convert_turn_message(event, session_id, cwd));
    } else {
        messages.push_back(convert_unknown_message(event, session_id, cwd));
    }
    return messages;
}

// Returns the number of lines written, not of events. `lines_before` says that lines already stand
// ahead of what goes into `out`, so that a separator is needed even while `out` is empty.
std::size_t append_canonical_lines(const std::vector<CopilotEvent>& events, std::string_view session_id,
                                   const std::optional<std::string>& cwd, ConversionState& state, std::string& out,
                                   bool lines_before) {
    std::size_t added = 0;
    for (const auto& event : events) {
        auto messages = convert_event_to_canonical(event, session_id, cwd, state);
        // Must come after the conversion: for a usage record it sets message_output to zero, which
        // the conversion still has to subtract. It stands before the error check so that an event
        // that fails to convert still moves the state on.
        carry_state(state, event.type, token_count(event.data, "outputTokens"));
        if (!messages) {
            std::cerr << "Warning: Failed to convert event: " << messages.error() << '\n';
            continue;
        }
        for (const auto& message : *messages) {
            const std::size_t before = out.size();
            // The newline goes in front of a line, so the text never ends in a separator added
            // here. Lines a and b give "a\nb" from an empty start, and "\na\nb" when lines came
            // before.
            if (!out.empty() || lines_before) {
                out.push_back('\n');
            }
            if (canonical::append_line(message, out)) {
                ++added;
                lines_before = true;
            } else {
                // Takes back the separator together with anything the failed append left behind,
                // so no blank or broken line remains.
                out.resize(before);
            }
        }
    }
    return added;
}

}  // namespace tessaroke::providers::copilot::converter
