#include "providers/codex/converter.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/siphash.h"

namespace tessaroke::providers::codex::converter {
namespace {

using canonical::CanonicalMessage;
using canonical::MessageType;
using json = nlohmann::json;

constexpr std::string_view kProvider = "codex";
constexpr std::string_view kUnknownSession = "unknown";

// The member, or null when missing or when `object` is not an object.
const json& at(const json& object, std::string_view key) {
    static const json null;
    if (!object.is_object()) {
        return null;
    }
    const auto found = object.find(key);
    return found == object.end() ? null : *found;
}

std::optional<std::string> text_at(const json& object, std::string_view key) {
    const json& value = at(object, key);
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The "text" strings of an array's elements joined by line feeds; other elements are dropped.
std::string joined_texts(const json& items) {
    std::string text;
    bool first = true;
    for (const auto& item : items) {
        if (const auto part = text_at(item, "text")) {
            if (!first) {
                text += '\n';
            }
            text += *part;
            first = false;
        }
    }
    return text;
}

std::string text_or_joined(const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.is_array() ? joined_texts(value) : std::string();
}

std::optional<std::uint64_t> count_at(const json& object, std::string_view key) {
    const json& value = at(object, key);
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::uint32_t> low_bits(std::optional<std::uint64_t> count) {
    return count ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*count)) : std::nullopt;
}

// Codex counts cached tokens inside the input; the canonical usage counts them apart.
canonical::TokenUsage usage_of(const json& last) {
    canonical::TokenUsage usage;
    const auto input = count_at(last, "input_tokens");
    const auto cached = count_at(last, "cached_input_tokens");
    if (input) {
        const std::uint64_t less = cached.value_or(0);
        usage.input_tokens = low_bits(*input > less ? *input - less : 0);
    }
    usage.output_tokens = low_bits(count_at(last, "output_tokens"));
    usage.cache_read_input_tokens = low_bits(cached);
    return usage;
}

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

Result<std::optional<CanonicalMessage>> convert_event(const CodexMessage& message, const EventMsgPayload& event,
                                                      std::string_view uuid, std::string_view session_id,
                                                      FileContext* context) {
    const std::string& kind = event.type;
    if (kind == "user_message" || kind == "agent_message" || kind == "agent_reasoning") {
        return std::nullopt;  // the same words arrive as response items
    }
    CanonicalMessage out = meta_message(message, uuid, session_id, "");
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
            context->last_total = total;
            if (repeated) {
                return out;
            }
        }
    }
    out.message.usage = usage_of(at(info, "last_token_usage"));
    return out;
}

Result<std::optional<CanonicalMessage>> convert(const CodexMessage& message, std::string_view uuid,
                                                std::string_view session_id, FileContext* context) {
    if (const auto* meta = std::get_if<SessionMeta>(&message.payload)) {
        CanonicalMessage out = meta_message(message, uuid, session_id, "Session started");
        out.cwd = meta->payload.cwd;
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
    return TRY(convert_response_item(message, std::get<ResponseItem>(message.payload).payload, uuid, session_id));
}

}  // namespace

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
        out.type = *role == "user" ? MessageType::User : MessageType::Assistant;
        out.message.role = *role;
        out.message.content = text_or_joined(at(data, "content"));
        return out;
    }
    if (kind == "reasoning") {
        out.type = MessageType::Assistant;
        out.message.role = "assistant";
        const json& summary = at(data, "summary");
        out.message.content = summary.is_array() ? joined_texts(summary) : std::string();
        return out;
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
        std::string output = text_or_joined(at(data, "output"));
        if (output.empty() || call_id.empty()) {
            return fail(fmt::format("Tool result missing required fields: call_id='{}', output length={}", call_id,
                                    output.size()));
        }
        return with_blocks(std::move(out), MessageType::User,
                           canonical::ToolResultBlock{call_id, std::move(output), false});
    }
    out.type = MessageType::Assistant;
    out.message.role = "assistant";
    out.message.content = std::string();
    out.provider_metadata = json{{"codex_type", "response_item"}, {"item_type", kind}, {"warning", "unknown response_item type"}};
    return out;
}

canonical::converter::Conversion to_canonical(const CodexMessage& message) {
    const auto* meta = std::get_if<SessionMeta>(&message.payload);
    const std::string session_id = meta != nullptr ? meta->payload.id : std::string(kUnknownSession);
    const std::string uuid = line_uuid(message.timestamp, session_id);
    return convert(message, uuid, session_id, nullptr);
}

std::uint64_t FileContext::seen(const std::string& timestamp) const {
    if (const auto found = timestamps_seen.find(timestamp); found != timestamps_seen.end()) {
        return found->second;
    }
    return base != nullptr ? base->seen(timestamp) : 0;
}

FileContext FileContext::continued() const {
    FileContext next;
    next.session_id = session_id;
    next.last_total = last_total;
    next.base = this;
    return next;
}

void FileContext::absorb(FileContext&& added) {
    for (auto& [timestamp, count] : added.timestamps_seen) {
        timestamps_seen.insert_or_assign(timestamp, count);
    }
    last_total = std::move(added.last_total);
}

canonical::converter::Conversion to_canonical(const CodexMessage& message, FileContext& context) {
    // Forks and sub-agents replay history within one millisecond: the repeat keeps ids apart.
    const std::uint64_t repeat = context.seen(message.timestamp);
    context.timestamps_seen.insert_or_assign(message.timestamp, repeat + 1);
    const std::string uuid = line_uuid(message.timestamp, context.session_id, repeat);
    return convert(message, uuid, context.session_id, &context);
}

}  // namespace tessaroke::providers::codex::converter

namespace tessaroke::providers::codex::converter {

canonical::converter::Conversion CodexMessage::to_canonical() const { return converter::to_canonical(*this); }

}  // namespace tessaroke::providers::codex::converter
