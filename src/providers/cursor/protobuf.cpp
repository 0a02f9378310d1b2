#include "providers/cursor/protobuf.h"

#include <climits>
#include <cstdint>
#include <functional>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/hex.h"
#include "common/json.h"
#include "common/utf8.h"
#include "logging/logging.h"
#include "providers/cursor/types.h"

namespace tessaroke::providers::cursor::protobuf {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;
using json = nlohmann::json;

constexpr std::string_view kTarget = "tessaroke::providers::cursor::protobuf";

// A field of the table, read from a length-delimited run; false fails the decode.
using FieldReader = std::function<Result<void>(int field, CodedInputStream& input)>;

Result<std::string> read_bytes(CodedInputStream& input) {
    std::uint32_t length = 0;
    if (!input.ReadVarint32(&length)) {
        return fail("truncated length");
    }
    if (static_cast<std::int64_t>(length) > input.BytesUntilLimit()) {
        return fail("length exceeds the remaining input");
    }
    std::string bytes;
    if (!input.ReadString(&bytes, static_cast<int>(length))) {
        return fail("truncated field");
    }
    return bytes;
}

Result<std::string> read_string(CodedInputStream& input, std::string_view message, std::string_view field) {
    auto bytes = read_bytes(input);
    if (!bytes) {
        return fail(fmt::format("{}.{}: {}", message, field, bytes.error()));
    }
    if (!tessaroke::common::is_valid_utf8(*bytes)) {
        return fail(fmt::format("{}.{}: invalid string value: data is not UTF-8 encoded", message, field));
    }
    return bytes;
}

// Reads keys until the current limit is used up exactly. `known` says which fields the table
// has (each must be length-delimited); the rest are skipped by their wire type.
Result<void> read_fields(CodedInputStream& input, std::string_view message, const std::function<bool(int)>& known,
                         const FieldReader& read) {
    while (input.BytesUntilLimit() > 0) {
        const std::uint32_t tag = input.ReadTagNoLastTag();
        if (tag == 0) {
            return fail(fmt::format("{}: invalid tag", message));
        }
        const int field = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
        const auto wire_type = WireFormatLite::GetTagWireType(tag);
        if (field == 0 || static_cast<int>(wire_type) > 5) {
            return fail(fmt::format("{}: invalid key", message));
        }
        if (known(field)) {
            if (wire_type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                return fail(fmt::format("{}: invalid wire type {} for field {}", message, static_cast<int>(wire_type),
                                        field));
            }
            TRY(read(field, input));
            continue;
        }
        if (!WireFormatLite::SkipField(&input, tag)) {
            return fail(fmt::format("{}: failed to skip field {}", message, field));
        }
    }
    return {};
}

template <typename Read>
Result<void> read_message(std::string_view bytes, std::string_view message, const std::function<bool(int)>& known,
                          Read&& read) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return fail(fmt::format("{}: message too large", message));
    }
    CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    const auto limit = input.PushLimit(static_cast<int>(bytes.size()));
    TRY(read_fields(input, message, known, read));
    input.PopLimit(limit);
    return {};
}

bool blob_field(int field) { return (field >= 1 && field <= 5) || field == 8; }

Result<void> read_wrapper(CodedInputStream& input, ContentWrapper& wrapper) {
    std::uint32_t length = 0;
    if (!input.ReadVarint32(&length) || static_cast<std::int64_t>(length) > input.BytesUntilLimit()) {
        return fail("CursorBlob.content_wrapper: length exceeds the remaining input");
    }
    if (!input.IncrementRecursionDepth()) {
        return fail("CursorBlob.content_wrapper: recursion limit exceeded");
    }
    const auto limit = input.PushLimit(static_cast<int>(length));
    TRY(read_fields(input, "ContentWrapper", [](int field) { return field == 1; },
                    [&](int, CodedInputStream& in) -> Result<void> {
                        wrapper.text = TRY(read_string(in, "ContentWrapper", "text"));
                        return {};
                    }));
    input.PopLimit(limit);
    input.DecrementRecursionDepth();
    return {};
}

std::optional<std::string>& slot(CursorBlob& blob, int field) {
    switch (field) {
        case 2: return blob.uuid;
        case 3: return blob.metadata;
        case 4: return blob.complex_data;
        case 5: return blob.additional_content;
        default: return blob.blob_references;
    }
}

std::optional<std::string>& slot(CursorBlobDirectContent& blob, int field) {
    switch (field) {
        case 1: return blob.content;
        case 2: return blob.uuid;
        case 3: return blob.metadata;
        case 4: return blob.complex_data;
        case 5: return blob.additional_content;
        default: return blob.blob_references;
    }
}

constexpr std::string_view field_name(int field) {
    switch (field) {
        case 1: return "content";
        case 2: return "uuid";
        case 3: return "metadata";
        case 4: return "complex_data";
        case 5: return "additional_content";
        default: return "blob_references";
    }
}

// --- JSON records ----------------------------------------------------------------------------

using types::required_text;

Result<ContentBlock> read_content_block(const json& value) {
    if (!value.is_object()) {
        return fail(fmt::format("invalid type: {}, expected internally tagged enum ContentBlock",
                                tessaroke::common::describe_value(value)));
    }
    const auto type = value.find("type");
    if (type == value.end()) {
        return fail("missing field `type`");
    }
    if (!type->is_string()) {
        return fail(fmt::format("invalid type: {}, expected variant identifier", tessaroke::common::describe_value(*type)));
    }
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "text") {
        return TextBlock{TRY(required_text(value, "text"))};
    }
    if (kind == "tool-call") {
        ToolCallBlock call{TRY(required_text(value, "toolCallId")), TRY(required_text(value, "toolName")), {}};
        const auto args = value.find("args");
        if (args == value.end()) {
            return fail("missing field `args`");
        }
        call.args = *args;
        return call;
    }
    if (kind == "tool-result") {
        ToolResultBlock result{TRY(required_text(value, "toolCallId")), TRY(required_text(value, "output")), false};
        if (const auto flag = value.find("is_error"); flag != value.end()) {
            if (!flag->is_boolean()) {
                return fail(fmt::format("invalid type: {}, expected a boolean", tessaroke::common::describe_value(*flag)));
            }
            result.is_error = flag->get<bool>();
        }
        return result;
    }
    if (kind == "redacted-reasoning") {
        return RedactedReasoningBlock{TRY(required_text(value, "data"))};
    }
    return fail(fmt::format("unknown variant `{}`, expected one of `text`, `tool-call`, `tool-result`, "
                            "`redacted-reasoning`",
                            kind));
}

Result<ComplexMessage> read_complex(std::string_view text) {
    const json value = TRY(tessaroke::common::parse_record(text));
    if (!value.is_object()) {
        return fail("expected struct ComplexMessage");
    }
    ComplexMessage message{TRY(required_text(value, "id")), TRY(required_text(value, "role")), {}};
    const auto content = value.find("content");
    if (content == value.end()) {
        return fail("missing field `content`");
    }
    if (!content->is_array()) {
        return fail("invalid type, expected a sequence");
    }
    for (const auto& element : *content) {
        message.content.push_back(TRY(read_content_block(element)));
    }
    return message;
}

Result<JsonMessage> read_json_message(std::string_view bytes) {
    const json value = TRY(tessaroke::common::parse_record(bytes));
    if (!value.is_object()) {
        return fail(fmt::format("invalid type: {}, expected struct JsonMessage", tessaroke::common::describe_value(value)));
    }
    JsonMessage message;
    if (value.contains("id")) {
        message.id = TRY(required_text(value, "id"));
    }
    message.role = TRY(required_text(value, "role"));
    const auto content = value.find("content");
    if (content == value.end()) {
        return fail("missing field `content`");
    }
    message.content = *content;
    return message;
}

}  // namespace

Result<CursorBlob> CursorBlob::decode(std::string_view bytes) {
    CursorBlob blob;
    TRY(read_message(bytes, "CursorBlob", blob_field, [&](int field, CodedInputStream& input) -> Result<void> {
        if (field == 1) {
            // Repeated occurrences merge into one wrapper; its text is the last one seen.
            if (!blob.content_wrapper) {
                blob.content_wrapper.emplace();
            }
            return read_wrapper(input, *blob.content_wrapper);
        }
        if (field == 8) {
            auto raw = read_bytes(input);
            if (!raw) {
                return fail(fmt::format("CursorBlob.blob_references: {}", raw.error()));
            }
            blob.blob_references = std::move(*raw);
            return {};
        }
        slot(blob, field) = TRY(read_string(input, "CursorBlob", field_name(field)));
        return {};
    }));
    return blob;
}

Result<CursorBlobDirectContent> CursorBlobDirectContent::decode(std::string_view bytes) {
    CursorBlobDirectContent blob;
    TRY(read_message(bytes, "CursorBlobDirectContent", blob_field,
                     [&](int field, CodedInputStream& input) -> Result<void> {
                         if (field == 8) {
                             auto raw = read_bytes(input);
                             if (!raw) {
                                 return fail(fmt::format("CursorBlobDirectContent.blob_references: {}", raw.error()));
                             }
                             blob.blob_references = std::move(*raw);
                             return {};
                         }
                         slot(blob, field) = TRY(read_string(input, "CursorBlobDirectContent", field_name(field)));
                         return {};
                     }));
    return blob;
}

std::optional<ComplexMessage> CursorBlob::parse_complex() const {
    if (!complex_data) {
        return std::nullopt;
    }
    auto parsed = read_complex(*complex_data);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

std::string CursorBlob::get_role() const {
    if (auto complex = parse_complex()) {
        logging::app_log(logging::Level::trace, kTarget, fmt::format("Role from complex_data: {}", complex->role));
        return complex->role;
    }
    if (content_wrapper) {
        return "assistant";
    }
    if (uuid && !uuid->empty()) {
        return "user";
    }
    return "assistant";
}

json CursorBlob::build_metadata() const {
    json metadata = json::object();
    if (additional_content) {
        metadata["has_additional_content"] = true;
    }
    if (blob_references) {
        metadata["has_blob_references"] = true;
    }
    if (complex_data) {
        metadata["has_complex_data"] = true;
        if (auto complex = parse_complex()) {
            metadata["message_id"] = complex->id;
        }
    }
    if (this->metadata && !this->metadata->empty()) {
        metadata["metadata"] = *this->metadata;
    }
    return metadata;
}

Result<CursorMessage> CursorMessage::decode_from_bytes(std::string_view bytes) {
    auto blob = CursorBlob::decode(bytes);
    if (blob) {
        return CursorMessage{std::move(*blob)};
    }
    auto message = read_json_message(bytes);
    if (message) {
        return CursorMessage{std::move(*message)};
    }
    logging::app_debug(kTarget, fmt::format("⊘ Skipping non-message blob (likely tree/reference blob)\n  Protobuf "
                                            "error: {}\n  JSON error: {}",
                                            blob.error(), message.error()));
    return fail(message.error());
}

std::string CursorMessage::role() const {
    if (const auto* json_message = std::get_if<JsonMessage>(&value)) {
        return json_message->role;
    }
    return std::get<CursorBlob>(value).get_role();
}

std::optional<ConversationRoot> decode_root(std::string_view bytes) {
    ConversationRoot root;
    auto read = read_message(bytes, "ConversationStateStructure", [](int field) { return field == 1 || field == 9; },
                             [&](int field, CodedInputStream& input) -> Result<void> {
                                 auto value = TRY(read_bytes(input));
                                 if (field == 1) {
                                     root.message_ids.push_back(to_hex(value));
                                 } else if (tessaroke::common::is_valid_utf8(value)) {
                                     root.workspace_uris.push_back(std::move(value));
                                 }
                                 return {};
                             });
    if (!read) {
        return std::nullopt;
    }
    return root;
}

std::string to_hex(std::string_view bytes) { return tessaroke::common::to_hex(bytes); }

}  // namespace tessaroke::providers::cursor::protobuf
