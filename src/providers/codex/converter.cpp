/*
 * Turns one parsed line of a Codex rollout into one canonical message, no message, or an error.
 * The context-aware to_canonical first drops lines a fork copied from its parent, then derives the
 * line's id from its timestamp, session and repeat count, and hands it to convert, which branches
 * on the payload kind. FileContext carries what later lines depend on, such as the last prompt,
 * the running token total and commands reported as failed, so a file's lines must arrive in file
 * order. The context-free to_canonical uses the same branches but cannot recognise repeats or
 * copies. continued and absorb let added lines be converted on a layer over a kept context and
 * merged afterwards.
 */
#include "providers/codex/converter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/siphash.h"
#include "common/time.h"
#include "providers/common/outcome.h"
#include "providers/common/placeholders.h"
#include "providers/common/token_usage.h"

namespace tessaroke::providers::codex::converter {
namespace {

using canonical::CanonicalMessage;
using canonical::MessageType;
using json = nlohmann::json;
namespace placeholders = providers::common::placeholders;
namespace outcome = providers::common::outcome;

constexpr std::string_view kProvider = "codex";
// A fork's copy of its parent is written in one burst right after the fork's own header.
constexpr std::int64_t kCopyBurstMs = 1000;
// Session id for lines converted without a context, except a header, which brings its own id.
constexpr std::string_view kUnknownSession = "unknown";

// The member, or null when missing or when `object` is not an object.
const json& at(const json& object, std::string_view key) {
    // The function returns a reference, so the missing case needs an object that outlives the
    // call. This also lets lookups be chained, as in at(at(data, "info"), "total_token_usage"),
    // without a check at each step.
    static const json null;
    if (!object.is_object()) {
        return null;
    }
    const auto found = object.find(key);
    return found == object.end() ? null : *found;
}

std::optional<std::string> text_at(const json& object, std::string_view key) {
    const json& value = at(object, key);
    // An empty string counts as present here; only a missing member or another JSON type gives
    // nothing. Callers that refuse empty texts test for them separately.
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// What stands for an image given by its address: its type and size when it is a data address.
std::string image_placeholder(const json& url) {
    if (url.is_string()) {
        if (const auto data = placeholders::read_data_url(url.get_ref<const std::string&>())) {
            return placeholders::media(data->media_type, data->bytes);
        }
    }
    return placeholders::media("", std::nullopt, "Image");
}

// The "text" strings of an array's elements joined by line feeds; an image stands as its
// placeholder (never its base64), other elements are dropped.
std::string joined_texts(const json& items, bool with_images = true) {
    std::string text;
    // A flag is used, not text.empty(), so an empty first text still gets its separator: the texts
    // "" and "a" give "\na".
    bool first = true;
    for (const auto& item : items) {
        std::optional<std::string> part = text_at(item, "text");
        if (!part && with_images && text_at(item, "type") == "input_image") {
            part = image_placeholder(at(item, "image_url"));
        }
        if (part) {
            if (!first) {
                text += '\n';
            }
            text += *part;
            first = false;
        }
    }
    return text;
}

// A value that is neither a string nor an array, a missing member's null included, gives an empty
// text and not an error; callers that need a text check for emptiness themselves.
std::string text_or_joined(const json& value, bool with_images = true) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.is_array() ? joined_texts(value, with_images) : std::string();
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    // At least one character is not blank here, so find_last_not_of cannot fail. For " ab " the
    // first is at 1 and the last at 2, which gives length 2.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The words of a prompt as both its records give them: the typed text without images.
std::optional<std::string> prompt_text(const CodexMessage& message) {
    if (const auto* item = std::get_if<ResponseItem>(&message.payload)) {
        if (item->payload.type != "message" || text_at(item->payload.data, "role") != "user") {
            return std::nullopt;
        }
        // Images are left out so that this text compares equal to the event's "message". A prompt
        // made of images alone still counts as a prompt, with an empty text.
        std::string text = text_or_joined(at(item->payload.data, "content"), false);
        return is_injected_context(text) ? std::nullopt : std::optional<std::string>(std::move(text));
    }
    if (const auto* event = std::get_if<EventMsg>(&message.payload)) {
        if (event->payload.type != "user_message") {
            return std::nullopt;
        }
        std::string text = text_at(event->payload.data, "message").value_or("");
        return is_injected_context(text) ? std::nullopt : std::optional<std::string>(std::move(text));
    }
    return std::nullopt;
}

// Whether a prompt only repeats the one just written the other way (event beside item).
bool repeats_prompt(FileContext& context, std::string_view text, bool from_event) {
    const std::string_view words = trimmed(text);
    // Only a record of the other kind can be a repeat: the same words twice as events are two
    // prompts. A match clears the memory, so event "go", item "go", event "go" gives a message,
    // nothing, and a message again. Whichever record comes first is the one kept.
    if (context.last_prompt && context.last_prompt->from_event != from_event && context.last_prompt->text == words) {
        context.last_prompt.reset();
        return true;
    }
    context.last_prompt = FileContext::Prompt{std::string(words), from_event};
    return false;
}

// Only an explicit JSON false counts as failure; a missing "success" member says nothing.
bool is_false(const json& value) { return value.is_boolean() && !value.get<bool>(); }

// What Codex writes itself before a command's output: the lines up to its "Output:" line
// ("Exit code: N\nOutput:\n..." earlier, "Chunk ID: ...\nProcess exited with code N\n...
// Output:\n..." now). Nothing when there is no such line: the text is all the command's.
std::string_view output_header(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        // The last line may lack a line feed: find then gives npos, and min turns that into the
        // end of the text. "Exit code: 1\nOutput:\nboom" returns "Exit code: 1\n", so a code is
        // looked for only in Codex's own lines and not in what the command printed.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line == "Output:") {
            return text.substr(0, at);
        }
        at = end + 1;
    }
    return {};
}

// A tool's result text: a JSON wrapper {"output": ..., "metadata": {...}} is unwrapped, its
// exit code kept apart. A command that exited with another code than 0, or a result that says
// it did not succeed, failed.
struct ToolOutput {
    std::string text;
    std::optional<std::int64_t> exit_code;
    bool failed = false;
};
ToolOutput tool_output(const json& output) {
    ToolOutput out{text_or_joined(output), std::nullopt};
    // A plain-text header is tried before the JSON wrapper. When it names an exit code, the text
    // is kept whole, header included, and only the code and the failure are read from it.
    if (const auto code = outcome::exit_code_in_text(output_header(out.text))) {
        out.exit_code = *code;
        out.failed = outcome::failed(code);
        return out;
    }
    // Only a single string can be a wrapper; a text joined from an array is left as it is, even
    // when it begins with a brace.
    if (!output.is_string() || !trimmed(out.text).starts_with('{')) {
        return out;
    }
    const auto parsed = tessaroke::common::parse_record_fast(out.text);
    if (!parsed || !parsed->is_object()) {
        return out;
    }
    // JSON without a text "output" is taken as what the command itself printed: {"a":1} stays as
    // it is, with no exit code and no failure. With {"output":"x","metadata":{"exit_code":2}} the
    // text becomes "x", the code 2 and the result failed.
    const auto inner = text_at(*parsed, "output");
    if (!inner) {
        return out;
    }
    const json& metadata = at(*parsed, "metadata");
    out.exit_code = outcome::exit_code_of(at(metadata, "exit_code"));
    out.failed = outcome::failed(out.exit_code) || is_false(at(*parsed, "success")) ||
                 is_false(at(metadata, "success"));
    // A command that printed nothing keeps its wrapper: a result is never empty.
    if (!inner->empty()) {
        out.text = *inner;
    }
    return out;
}

// The tool calls Codex runs itself name their kind; their action (minus its type) is the input.
std::optional<std::string> builtin_tool_name(std::string_view kind) {
    for (const std::string_view tool : {"local_shell", "web_search", "image_generation"}) {
        // The exact length, with 5 for "_call", lets nothing stand between the tool's name and the
        // ending. "web_search_call" has 10 + 5 characters and matches, while
        // "local_shell_call_output" is too long and does not.
        if (kind.size() == tool.size() + 5 && kind.starts_with(tool) && kind.ends_with("_call")) {
            return std::string(tool);
        }
    }
    return std::nullopt;
}

json builtin_tool_input(std::string_view kind, const json& data) {
    json input = json::object();
    if (const json& action = at(data, "action"); action.is_object()) {
        for (const auto& [key, value] : action.items()) {
            if (key != "type") {
                input[key] = value;
            }
        }
    }
    // An image call's prompt is not part of its action but stands beside it as "revised_prompt";
    // when present it replaces a "prompt" the action may have brought.
    if (kind == "image_generation_call") {
        if (const auto prompt = text_at(data, "revised_prompt")) {
            input["prompt"] = *prompt;
        }
    }
    return input;
}

std::optional<std::uint64_t> count_at(const json& object, std::string_view key) {
    const json& value = at(object, key);
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // The JSON library also calls unsigned numbers integers, so those are taken first and this
    // branch sees signed ones only. Negative numbers, fractions and texts give nothing rather than
    // zero.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::uint32_t> low_bits(std::optional<std::uint64_t> count) {
    // Narrows to 32 bits while keeping an absent count absent, so a count Codex did not report is
    // not shown as zero.
    return count ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*count)) : std::nullopt;
}

// Codex counts cached tokens (read and, since 2026, written) inside the input; the canonical
// usage counts them apart.
canonical::TokenUsage usage_of(const json& last) {
    canonical::TokenUsage usage;
    const auto input = count_at(last, "input_tokens");
    const auto cached = count_at(last, "cached_input_tokens");
    const auto written = count_at(last, "cache_write_input_tokens");
    // With 1000 input tokens, 600 of them read from the cache and 100 written to it,
    // uncached_input gets 1000 and 700. Missing cache counts enter the sum as zero but stay absent
    // in their own fields; without an input count no uncached one is derived.
    if (input) {
        usage.input_tokens = low_bits(
            providers::common::token_usage::uncached_input(*input, cached.value_or(0) + written.value_or(0)));
    }
    usage.output_tokens = low_bits(count_at(last, "output_tokens"));
    usage.cache_creation_input_tokens = low_bits(written);
    usage.cache_read_input_tokens = low_bits(cached);
    return usage;
}

// What a reply's counts say beyond those already counted for it, each count on its own (none
// below zero), in Codex's own terms.
json counts_beyond(const json& counts, const json& counted) {
    json beyond = json::object();
    for (const char* key : {"input_tokens", "cached_input_tokens", "cache_write_input_tokens", "output_tokens"}) {
        // A count missing from the record stays missing in the result, while one missing from the
        // earlier counts is taken as zero. Input 500 after 300 already counted gives 200; 300
        // after 500 gives 0, since the subtraction is unsigned and would otherwise wrap to a huge
        // number.
        if (const auto count = count_at(counts, key)) {
            const std::uint64_t before = count_at(counted, key).value_or(0);
            beyond[key] = *count > before ? *count - before : 0;
        }
    }
    return beyond;
}

CanonicalMessage meta_message(const CodexMessage& message, std::string_view uuid, std::string_view session_id,
                              std::string text);

// One reply's usage record: its usage, and the reply it belongs to.
CanonicalMessage usage_record_message(const CodexMessage& message, const TokenUsageRecordPayload& record,
                                      std::string_view uuid, std::string_view session_id, FileContext* context) {
    CanonicalMessage out = meta_message(message, uuid, session_id, "");
    json metadata{{"codex_type", "token_usage_record"}};
    for (const char* key : {"response_id", "turn_id", "model"}) {
        if (const auto text = text_at(record.data, key)) {
            metadata[key] = *text;
        }
    }
    out.provider_metadata = std::move(metadata);
    json counts = at(record.data, "usage");
    if (context != nullptr) {
        // From here on token_count events carry no usage, because each reply's own record does.
        // Both would otherwise add the same tokens to the session.
        context->usage_records = true;
        // A token_count event before the first record may already have counted this reply, so only
        // the excess is added. With usage_records set, convert_event no longer stores such counts,
        // so the subtraction happens once.
        if (context->counted_before_record) {
            counts = counts_beyond(counts, *context->counted_before_record);
            context->counted_before_record.reset();
        }
    }
    out.message.usage = usage_of(counts);
    return out;
}

// Fills what all messages share; type, role and content are left to the caller.
CanonicalMessage base_message(const CodexMessage& message, std::string_view uuid, std::string_view session_id) {
    CanonicalMessage out;
    out.uuid = std::string(uuid);
    out.timestamp = message.timestamp;
    out.session_id = std::string(session_id);
    out.provider = kProvider;
    out.user_type = "external";
    return out;
}

CanonicalMessage meta_message(const CodexMessage& message, std::string_view uuid, std::string_view session_id,
                              std::string text) {
    CanonicalMessage out = base_message(message, uuid, session_id);
    out.type = MessageType::Meta;
    out.is_meta = true;
    out.message.role = "assistant";
    out.message.content = std::move(text);
    return out;
}

json item_metadata(std::string_view item_type) {
    return json{{"codex_type", "response_item"}, {"item_type", item_type}};
}

CanonicalMessage with_blocks(CanonicalMessage out, MessageType type, canonical::ContentBlock block) {
    out.type = type;
    // Tool results pass MessageType::User and so get the role "user", although no person typed
    // them; tool calls and the rest get "assistant".
    out.message.role = type == MessageType::User ? "user" : "assistant";
    out.message.content = std::vector<canonical::ContentBlock>{std::move(block)};
    return out;
}

// A string argument text is the JSON it holds (null when it holds none); other values as given.
json tool_input(const json& arguments) {
    if (arguments.is_string()) {
        auto parsed = tessaroke::common::parse_record_fast(arguments.get_ref<const std::string&>());
        return parsed ? std::move(*parsed) : json(nullptr);
    }
    return arguments;
}

// Limits how many results that did not fail are remembered for late failure reports; at 64 the
// oldest id goes before a new one is added.
constexpr std::size_t kRecentResults = 64;

// The id a finished item's report gives its command: the call it answers.
std::optional<std::string> reported_call_id(const json& item) {
    return text_at(item, "call_id").or_else([&] { return text_at(item, "id"); });
}

// A finished item says again what its records say, save that a command failed: that marks the
// command's result when it is still to come, else it is a line of its own.
std::optional<CanonicalMessage> command_report(const CodexMessage& message, const EventMsgPayload& event,
                                               std::string_view uuid, std::string_view session_id,
                                               FileContext* context) {
    const json& item = at(event.data, "item");
    const auto code = outcome::exit_code_of(at(item, "exit_code"));
    // Either sign is enough, the status or the exit code. A report of a command that succeeded
    // gives no message at all.
    if (text_at(item, "status") != "failed" && !outcome::failed(code)) {
        return std::nullopt;
    }
    const auto call_id = reported_call_id(item);
    if (context != nullptr && call_id) {
        const auto& recent = context->recent_results;
        // An id not among the recent results means the result is still to come: the failure is
        // stored for apply_command_report and no line is written. An id found there belongs to a
        // result already written as not failed, which can no longer be changed, so the report
        // becomes a line of its own below.
        if (std::find(recent.begin(), recent.end(), *call_id) == recent.end()) {
            context->failed_commands.insert_or_assign(*call_id, code);
            return std::nullopt;
        }
    }
    CanonicalMessage out = meta_message(message, uuid, session_id, "");
    json metadata{{"codex_type", "event_msg"}, {"event_type", event.type}, {"is_error", true}};
    for (const char* key : {"type", "status", "exit_code"}) {
        if (const json& value = at(item, key); !value.is_null()) {
            // The item's "type" is stored as "item_type", next to the event's own "event_type".
            // The key is a C string, so one side is made a string_view to compare the characters
            // and not the addresses.
            metadata[key == std::string_view("type") ? "item_type" : key] = value;
        }
    }
    if (call_id) {
        metadata["call_id"] = *call_id;
    }
    out.provider_metadata = std::move(metadata);
    return out;
}

// A command's result, told what Codex reported of the command before it was written.
void apply_command_report(CanonicalMessage& out, FileContext& context) {
    auto* blocks = std::get_if<std::vector<canonical::ContentBlock>>(&out.message.content);
    // convert_response_item writes a tool result as exactly one block; a message of any other
    // shape is left untouched.
    auto* result = blocks != nullptr && blocks->size() == 1 ? std::get_if<canonical::ToolResultBlock>(&blocks->front())
                                                            : nullptr;
    if (result == nullptr) {
        return;
    }
    if (const auto reported = context.failed_commands.find(result->tool_use_id);
        reported != context.failed_commands.end()) {
        result->is_error = true;
        // An exit code read from the result's own text wins over the reported one. The metadata
        // can be dereferenced here because convert_response_item sets it before it branches on the
        // item's kind.
        if (reported->second && !out.provider_metadata->contains("exit_code")) {
            (*out.provider_metadata)["exit_code"] = *reported->second;
        }
        // A report is used up by the one result it marks, so the same call id does not mark a
        // later one.
        context.failed_commands.erase(reported);
        return;
    }
    // Only results that did not fail are remembered. A failure report that follows a result
    // already marked failed then finds no recent id, so command_report stores it and writes no
    // second line for the same failure.
    if (result->is_error != true) {
        auto& recent = context.recent_results;
        if (recent.size() == kRecentResults) {
            recent.erase(recent.begin());
        }
        recent.push_back(result->tool_use_id);
    }
}

Result<std::optional<CanonicalMessage>> convert_event(const CodexMessage& message, const EventMsgPayload& event,
                                                      std::string_view uuid, std::string_view session_id,
                                                      FileContext* context) {
    const std::string& kind = event.type;
    // Telling a repeated prompt needs the context. Without one the event falls through to the
    // branch that drops it, and the prompt comes from its response item alone.
    if (kind == "user_message" && context != nullptr) {
        // Some rollouts hold a prompt only as this event: kept unless its item said it already.
        const auto text = prompt_text(message);
        if (!text || repeats_prompt(*context, *text, true)) {
            return std::nullopt;
        }
        CanonicalMessage out = base_message(message, uuid, session_id);
        out.type = MessageType::User;
        out.message.role = "user";
        std::string content = *text;
        if (const json& images = at(event.data, "images"); images.is_array()) {
            for (const auto& image : images) {
                // Each image gets a line of its own after the typed words; without words the first
                // placeholder starts the text, with no leading line feed.
                content += (content.empty() ? "" : "\n") + image_placeholder(image);
            }
        }
        out.message.content = std::move(content);
        out.provider_metadata = json{{"codex_type", "event_msg"}, {"event_type", kind}};
        return out;
    }
    if (kind == "user_message" || kind == "agent_message" || kind == "agent_reasoning") {
        return std::nullopt;  // the same words arrive as response items
    }
    if (kind == "image_generation_end") {
        // The end event answers the image call as its tool result, holding only a placeholder with
        // the decoded size and not the image data. Without a call id there is nothing to answer,
        // and the event ends up below among the unknown kinds.
        if (const auto call_id = text_at(event.data, "call_id"); call_id && !call_id->empty()) {
            const auto result = text_at(event.data, "result");
            CanonicalMessage out = with_blocks(
                base_message(message, uuid, session_id), MessageType::User,
                canonical::ToolResultBlock{*call_id,
                                           placeholders::media("image/png", placeholders::base64_decoded_size(
                                                                                result.value_or(""))),
                                           false});
            out.provider_metadata = json{{"codex_type", "event_msg"}, {"event_type", kind}};
            return out;
        }
    }
    CanonicalMessage out = meta_message(message, uuid, session_id, "");
    if (kind == "thread_rolled_back") {
        out.message.content = "Conversation rolled back";
        out.provider_metadata = json{{"codex_type", "event_msg"}, {"event_type", kind}};
        if (const json& turns = at(event.data, "num_turns"); !turns.is_null()) {
            (*out.provider_metadata)["num_turns"] = turns;
        }
        return out;
    }
    if (kind == "task_started" || kind == "task_complete") {
        // A turn's start and end: what they say of it (its times, its last reply) is kept.
        json metadata = event.data;
        // Set after the event's data is copied, so these two keys win over members of the same
        // name.
        metadata["codex_type"] = "event_msg";
        metadata["event_type"] = kind;
        out.provider_metadata = std::move(metadata);
        // A turn the model could not finish says why: the reason is the line the user sees.
        if (const json& error = at(event.data, "error"); kind == "task_complete" && !error.is_null()) {
            // The error still refers to the event's data, not to the metadata moved just above,
            // which was a copy. When no reason can be read from it, the line stays an ordinary end
            // of turn.
            if (auto reason = outcome::failure_reason(error)) {
                outcome::mark_failed_reply(out, std::move(*reason), error.is_object() ? error : json::object());
            }
        }
        return out;
    }
    if (kind == "item_completed") {
        return command_report(message, event, uuid, session_id, context);
    }
    // An unknown kind is kept as an empty meta line with a warning and is not an error, so a new
    // kind of event does not stop a conversion.
    if (kind != "token_count") {
        out.provider_metadata =
            json{{"codex_type", "event_msg"}, {"event_type", kind}, {"warning", "unknown event_msg type"}};
        return out;
    }
    out.provider_metadata = json{{"codex_type", "event_msg"}, {"event_type", "token_count"}};
    const json& info = at(event.data, "info");
    if (info.is_null()) {
        return out;
    }
    if (context != nullptr) {
        // Codex re-emits its running total unchanged after many events: counting each again
        // would multiply the session's usage.
        const json& total = at(info, "total_token_usage");
        if (!total.is_null()) {
            const bool repeated = context->last_total == total;
            // Stored before the early return and before the check for usage records, so the
            // comparison is always with the latest total given. Totals of 100, 100 and 250 attach
            // usage to the first and third events only; an event without a total is not compared
            // and counts.
            context->last_total = total;
            if (repeated) {
                return out;
            }
        }
        if (context->usage_records) {
            return out;  // the reply's own record counts it
        }
    }
    const json& last = at(info, "last_token_usage");
    out.message.usage = usage_of(last);
    if (context != nullptr) {
        // Kept until the first usage record arrives, which then counts only what goes beyond these
        // numbers.
        context->counted_before_record = last;
    }
    return out;
}

Result<std::optional<CanonicalMessage>> convert(const CodexMessage& message, std::string_view uuid,
                                                std::string_view session_id, FileContext* context) {
    if (const auto* meta = std::get_if<SessionMeta>(&message.payload)) {
        CanonicalMessage out = meta_message(message, uuid, session_id, "Session started");
        if (!meta->payload.cwd.empty()) {  // the older layout's header names no folder
            out.cwd = meta->payload.cwd;
        }
        if (meta->payload.git) {
            out.git_branch = meta->payload.git->branch;
        }
        out.version = meta->payload.cli_version;
        out.provider_metadata = TRY(payload_metadata(message.payload));
        return out;
    }
    if (const auto* turn = std::get_if<TurnContext>(&message.payload)) {
        CanonicalMessage out = meta_message(message, uuid, session_id, "");
        out.cwd = turn->payload.cwd;
        out.provider_metadata = TRY(payload_metadata(message.payload));
        return out;
    }
    if (const auto* compacted = std::get_if<Compacted>(&message.payload)) {
        // The summary only: the history it repeats is already in the file.
        CanonicalMessage out = meta_message(message, uuid, session_id, compacted->payload.message);
        out.provider_metadata = json{{"codex_type", "compacted"}};
        return out;
    }
    if (const auto* event = std::get_if<EventMsg>(&message.payload)) {
        return convert_event(message, event->payload, uuid, session_id, context);
    }
    if (const auto* record = std::get_if<TokenUsageRecord>(&message.payload)) {
        return usage_record_message(message, record->payload, uuid, session_id, context);
    }
    // Every other payload kind has returned by now, and std::get throws when the payload holds
    // something else. A kind added to the payload needs its own branch above this line.
    const ResponseItemPayload& item = std::get<ResponseItem>(message.payload).payload;
    auto out = TRY(convert_response_item(message, item, uuid, session_id));
    if (context != nullptr && (item.type == "function_call_output" || item.type == "custom_tool_call_output")) {
        apply_command_report(out, *context);
    }
    if (context != nullptr) {
        if (const auto text = prompt_text(message)) {
            // The item was converted already, but its message is dropped when the event gave the
            // same words just before.
            if (repeats_prompt(*context, *text, false)) {
                return std::nullopt;
            }
        } else if (is_reply(message)) {
            // A reply in between ends the pairing: when the user answers "yes" twice, the second
            // one after a reply is a prompt of its own and not the other record of the first.
            context->last_prompt.reset();
        }
    }
    return out;
}

}  // namespace

// The byte 0xff does not occur in UTF-8 text, so it marks where each part ends: "ab" with "c" and
// "a" with "bc" give different input. The repeat is added only above zero, so a first occurrence
// has the id its timestamp and session alone give. Ids must stay the same between conversions, so
// changing these bytes changes the id of every line.
std::string line_uuid(std::string_view timestamp, std::string_view session_id, std::uint64_t repeat) {
    std::string bytes;
    bytes.reserve(timestamp.size() + session_id.size() + 10);
    bytes.append(timestamp);
    bytes += '\xff';
    bytes.append(session_id);
    bytes += '\xff';
    if (repeat > 0) {
        for (int i = 0; i < 8; ++i) {
            bytes += static_cast<char>((repeat >> (8 * i)) & 0xff);
        }
    }
    const std::uint64_t h = tessaroke::common::siphash13(bytes);
    // Spreads one 64-bit hash over the 32 digits of the UUID layout by using its bits twice.
    // 0x0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef.
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", h >> 32, (h >> 16) & 0xffff, h & 0xffff, h >> 48,
                       h & 0xffffffffffffULL);
}

Result<CanonicalMessage> convert_response_item(const CodexMessage& message, const ResponseItemPayload& item,
                                               std::string_view uuid, std::string_view session_id) {
    CanonicalMessage out = base_message(message, uuid, session_id);
    const json& data = item.data;
    const std::string& kind = item.type;
    out.provider_metadata = item_metadata(kind);
    if (kind == "message") {
        const auto role = text_at(data, "role");
        if (!role) {
            return fail("Missing role in message");
        }
        std::string text = text_or_joined(at(data, "content"));
        // The tool's own instructions and context come as messages too: kept, apart from prompts.
        if (*role == "developer" || (*role == "user" && is_injected_context(text))) {
            out.type = MessageType::Meta;
            out.is_meta = true;
            out.message.role = "system";
            // Only context sent in the user's role is searched for a working folder, and this must
            // happen before the text is moved into the message.
            if (*role == "user") {
                out.cwd = environment_cwd(text);
            }
            out.message.content = std::move(text);
            out.provider_metadata = json{{"codex_type", "response_item"}, {"item_type", "message"},
                                         {"role", *role}, {"injected", true}};
            return out;
        }
        // Every role other than "user" that gets here is typed as assistant, while the role itself
        // is kept as written.
        out.type = *role == "user" ? MessageType::User : MessageType::Assistant;
        out.message.role = *role;
        out.message.content = std::move(text);
        return out;
    }
    if (kind == "reasoning") {
        out.type = MessageType::Assistant;
        out.message.role = "assistant";
        const json& summary = at(data, "summary");
        std::string thinking = summary.is_array() ? joined_texts(summary, false) : std::string();
        // Without a readable summary the line is kept with an empty text, not with a thinking
        // block that holds nothing.
        if (thinking.empty()) {
            out.message.content = std::string();
        } else {
            out.message.content = std::vector<canonical::ContentBlock>{canonical::ThinkingBlock{std::move(thinking)}};
        }
        return out;
    }
    if (const auto name = builtin_tool_name(kind)) {
        canonical::ToolUseBlock use;
        // The call's id is preferred because its result names it; the item's id and then the
        // line's own id stand in, so the block has an id even when the record gives none.
        use.id = text_at(data, "call_id").or_else([&] { return text_at(data, "id"); }).value_or(std::string(uuid));
        use.name = *name;
        use.input = builtin_tool_input(kind, data);
        return with_blocks(std::move(out), MessageType::Assistant, std::move(use));
    }
    if (kind == "function_call" || kind == "custom_tool_call") {
        const auto name = text_at(data, "name");
        if (!name) {
            return fail("Missing function name");
        }
        canonical::ToolUseBlock use;
        use.id = text_at(data, "call_id").value_or(std::string(uuid));
        use.name = *name;
        // A freeform tool's input is its raw text (a patch, say), not JSON.
        use.input = kind == "function_call" ? tool_input(at(data, "arguments")) : at(data, "input");
        return with_blocks(std::move(out), MessageType::Assistant, std::move(use));
    }
    if (kind == "function_call_output" || kind == "custom_tool_call_output") {
        const std::string call_id = text_at(data, "call_id").value_or(std::string(uuid));
        ToolOutput output = tool_output(at(data, "output"));
        output.failed = output.failed || is_false(at(data, "success"));
        // A missing call id was replaced by the line's id above, so only one written as an empty
        // text fails here. An empty output is refused too, which is why tool_output keeps the
        // wrapper of a command that printed nothing.
        if (output.text.empty() || call_id.empty()) {
            return fail(fmt::format("Tool result missing required fields: call_id='{}', output length={}", call_id,
                                    output.text.size()));
        }
        if (output.exit_code) {
            (*out.provider_metadata)["exit_code"] = *output.exit_code;
        }
        return with_blocks(std::move(out), MessageType::User,
                           canonical::ToolResultBlock{call_id, std::move(output.text), output.failed});
    }
    out.type = MessageType::Assistant;
    out.message.role = "assistant";
    out.message.content = std::string();
    out.provider_metadata = json{{"codex_type", "response_item"}, {"item_type", kind}, {"warning", "unknown response_item type"}};
    return out;
}

// Converts a line on its own, without memory: prompt events are dropped, every token_count event
// with counts carries its usage, and a fork's copied lines are not recognised. No repeat count is
// given either, so lines sharing a timestamp and session share an id.
canonical::converter::Conversion to_canonical(const CodexMessage& message) {
    const auto* meta = std::get_if<SessionMeta>(&message.payload);
    const std::string session_id = meta != nullptr ? meta->payload.id : std::string(kUnknownSession);
    const std::string uuid = line_uuid(message.timestamp, session_id);
    return convert(message, uuid, session_id, nullptr);
}

// Looks in this layer first and then down through the contexts it continues. A layer stores full
// counts, not increments, so the first hit is the answer: with 2 below, the next such line stores
// 3 in the upper layer.
std::uint64_t FileContext::seen(const std::string& timestamp) const {
    if (const auto found = timestamps_seen.find(timestamp); found != timestamps_seen.end()) {
        return found->second;
    }
    return base != nullptr ? base->seen(timestamp) : 0;
}

// Copies the small state and reaches the timestamp counts through a pointer, which avoids copying
// one entry per line of a long file. This context must therefore stay in place, alive and unmoved,
// while the new one is used. As it is not changed, a layer can be thrown away without effect. A
// new field must be added both here and in absorb.
FileContext FileContext::continued() const {
    FileContext next;
    next.session_id = session_id;
    next.last_total = last_total;
    next.last_timestamp = last_timestamp;
    next.last_prompt = last_prompt;
    next.usage_records = usage_records;
    next.counted_before_record = counted_before_record;
    next.failed_commands = failed_commands;
    next.recent_results = recent_results;
    next.copying = copying;
    next.own_start_ms = own_start_ms;
    next.parent = parent;
    next.parent_at = parent_at;
    next.copy_until_ms = copy_until_ms;
    next.base = this;
    return next;
}

// Takes over the state of a layer made by continued. Counts are assigned and not added, since the
// layer's already include the ones here. The layer's base is left out on purpose: it points at
// this very object, and taking it over would make seen call itself without end.
void FileContext::absorb(FileContext&& added) {
    for (auto& [timestamp, count] : added.timestamps_seen) {
        timestamps_seen.insert_or_assign(timestamp, count);
    }
    last_total = std::move(added.last_total);
    last_timestamp = std::move(added.last_timestamp);
    last_prompt = std::move(added.last_prompt);
    usage_records = added.usage_records;
    counted_before_record = added.counted_before_record;
    failed_commands = std::move(added.failed_commands);
    recent_results = std::move(added.recent_results);
    copying = added.copying;
    own_start_ms = added.own_start_ms;
    parent = std::move(added.parent);
    parent_at = added.parent_at;
    copy_until_ms = added.copy_until_ms;
}

bool is_injected_context(std::string_view text) {
    const std::string_view body = trimmed(text);
    if (body.starts_with("# AGENTS.md instructions")) {
        return true;
    }
    for (const std::string_view tag : {"environment_context", "user_instructions", "permissions instructions"}) {
        const std::string open = fmt::format("<{}>", tag);
        const std::string close = fmt::format("</{}>", tag);
        // Both tags are required, at the very start and the very end of the trimmed text. Words
        // typed after the closing tag make the whole text a prompt again.
        if (body.starts_with(open) && body.ends_with(close)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> environment_cwd(std::string_view text) {
    const std::string_view body = trimmed(text);
    if (!body.starts_with("<environment_context>")) {
        return std::nullopt;
    }
    const auto open = body.find("<cwd>");
    const auto close = body.find("</cwd>");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    // The 5 is the length of "<cwd>". In "<cwd>/a</cwd>" the tags are found at 0 and 7, so 2
    // characters are taken from position 5. The order check above keeps this length from wrapping
    // below zero.
    const std::string_view cwd = trimmed(body.substr(open + 5, close - open - 5));
    return cwd.empty() ? std::nullopt : std::optional<std::string>(cwd);
}

// Judges the line alone, so both records of one prompt count as prompts here; only repeats_prompt
// tells them apart.
bool is_prompt(const CodexMessage& message) { return prompt_text(message).has_value(); }

// Identifies a record by its type and payload and leaves the timestamp out, because a fork's copy
// may be stamped with another time. Invalid UTF-8 is replaced while dumping, as the JSON library
// would throw otherwise. If the payload gives no metadata, only the type is hashed.
std::uint64_t record_fingerprint(const CodexMessage& message) {
    std::string bytes = message.type;
    bytes += '\xff';
    if (auto metadata = payload_metadata(message.payload)) {
        bytes += metadata->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return tessaroke::common::siphash13(bytes);
}

// Every item that is not a message counts as a reply, tool calls and their results included. A
// message without a role counts as well, since an absent role differs from all three names.
bool is_reply(const CodexMessage& message) {
    if (const auto* item = std::get_if<ResponseItem>(&message.payload)) {
        if (item->payload.type != "message") {
            return true;
        }
        const auto role = text_at(item->payload.data, "role");
        return role != "user" && role != "developer" && role != "system";
    }
    const auto* event = std::get_if<EventMsg>(&message.payload);
    return event != nullptr && event->payload.type == "agent_message";
}

namespace {

// Whether a line belongs to a fork's copy of its parent: from a header of another session
// after the own header, as long as the lines repeat the parent's records when the parent's
// rollout is at hand, else as long as the copy's burst lasts (copied lines keep the parent's
// older times or are stamped at the fork instant). A fork prompted at once (a sub-agent, a
// scripted fork) keeps its first prompt only by the first rule.
bool in_parent_copy(const CodexMessage& message, FileContext& context) {
    // parent_at is the index of the parent record expected next, and 0 means the copy is not
    // followed by records. It leaves 0 only where context.parent has been checked, so the parent
    // can be dereferenced here.
    if (context.copying && context.parent_at > 0) {
        const auto& records = context.parent->fingerprints;
        if (context.parent_at < records.size() && record_fingerprint(message) == records[context.parent_at]) {
            ++context.parent_at;
            return true;
        }
        // Also reached when the parent's records are used up. The line is then judged by the rules
        // below, since it may itself be a header.
        context.copying = false;  // the first line that differs is the fork's own
        context.parent_at = 0;
    }
    const auto at_ms = tessaroke::common::parse_rfc3339_millis(message.timestamp);
    if (const auto* meta = std::get_if<SessionMeta>(&message.payload)) {
        if (meta->payload.id == context.session_id) {
            context.copying = false;
            // Only the first own header sets the start; a later one merely ends a copy in
            // progress.
            if (!context.own_start_ms) {
                context.own_start_ms = at_ms;
            }
            return false;
        }
        // Another session's header seen before the own one is not a copy, and is converted like
        // any other line.
        if (context.own_start_ms) {
            context.copying = true;
            if (context.parent && meta->payload.id == context.parent->session_id) {
                context.parent_at = 1;  // this line copies the parent's header
                return true;
            }
            // The burst counts from the later of the two times. With the own start at 10000 ms, a
            // parent header stamped 9000 gives a limit of 11000 and one stamped 10400 gives 11400.
            // An unreadable time falls back to the own start.
            context.copy_until_ms = std::max(*context.own_start_ms, at_ms.value_or(*context.own_start_ms)) + kCopyBurstMs;
            return true;
        }
        return false;
    }
    // A line exactly at the limit still belongs to the copy, and a line whose time cannot be read
    // leaves the state as it is. Once the copy has ended, only another foreign header starts one
    // again.
    if (context.copying && at_ms && context.copy_until_ms && *at_ms > *context.copy_until_ms) {
        context.copying = false;
    }
    return context.copying;
}

}  // namespace

canonical::converter::Conversion to_canonical(const CodexMessage& message, FileContext& context) {
    context.last_timestamp = message.timestamp;
    if (in_parent_copy(message, context)) {
        // Not this session's work; its running total is the baseline the fork's own counts start from.
        if (const auto* event = std::get_if<EventMsg>(&message.payload); event && event->payload.type == "token_count") {
            const json& total = at(at(event->payload.data, "info"), "total_token_usage");
            if (!total.is_null()) {
                // If the parent's last copied total was 5000 and the fork's first own event
                // repeats 5000, that event counts nothing; the first changed total counts.
                context.last_total = total;
            }
        }
        return std::nullopt;
    }
    // Forks and sub-agents replay history within one millisecond: the repeat keeps ids apart.
    const std::uint64_t repeat = context.seen(message.timestamp);
    // Counted before converting, so a line that gives no message or an error still takes its
    // number. Three lines with one timestamp get the repeats 0, 1 and 2 whatever becomes of them,
    // while copied lines returned earlier and take none.
    context.timestamps_seen.insert_or_assign(message.timestamp, repeat + 1);
    const std::string uuid = line_uuid(message.timestamp, context.session_id, repeat);
    return convert(message, uuid, context.session_id, &context);
}

}  // namespace tessaroke::providers::codex::converter

namespace tessaroke::providers::codex::converter {

// The namespace is spelled out because the plain name would find this member itself, which takes
// no argument.
canonical::converter::Conversion CodexMessage::to_canonical() const { return converter::to_canonical(*this); }

}  // namespace tessaroke::providers::codex::converter
