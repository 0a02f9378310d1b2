/*
 * Decodes the blobs of a chat store along two paths. Message blobs go through a strict reader that
 * knows the wire type of its fields; when that fails, they are tried as a JSON record. Roots,
 * archives, turns, steps and message times go through a reader without a schema, which lists the
 * top-level fields and lets each decoder pick those it needs by number. Malformed bytes refuse the
 * record on both paths, but a field of an unexpected kind fails only the strict one. The strict
 * path reports failures as text, the other as an empty result.
 */
#include "providers/cursor/protobuf.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/fast_json.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/utf8.h"
#include "logging/logging.h"
#include "providers/common/json_lookup.h"
#include "providers/cursor/types.h"

namespace tessaroke::providers::cursor::protobuf {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;
using json = nlohmann::json;
namespace lookup = providers::common::json_lookup;

constexpr std::string_view kTarget = "tessaroke::providers::cursor::protobuf";

// A field of the table, read from a length-delimited run; false fails the decode.
using FieldReader = std::function<Result<void>(int field, CodedInputStream& input)>;

// Needs a stream with a limit: without one the bytes left are reported as -1 and even a zero
// length would be refused.
Result<std::string> read_bytes(CodedInputStream& input) {
    std::uint32_t length = 0;
    if (!input.ReadVarint32(&length)) {
        return fail("truncated length");
    }
    // Checked before the read, so a damaged length cannot ask for a huge buffer. The limit fits an
    // int, so the length that passes also survives the cast below.
    if (static_cast<std::int64_t>(length) > input.BytesUntilLimit()) {
        return fail("length exceeds the remaining input");
    }
    std::string bytes;
    if (!input.ReadString(&bytes, static_cast<int>(length))) {
        return fail("truncated field");
    }
    return bytes;
}

// Adds the record and field names to the error, and holds text to UTF-8 as protobuf requires of
// string fields.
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
    // Lengths of runs are checked against the limit, so the loop ends exactly at it or fails on
    // the way; leftover bytes are never ignored.
    while (input.BytesUntilLimit() > 0) {
        const std::uint32_t tag = input.ReadTagNoLastTag();
        // Zero is what the stream returns both for a key of zero and for a key it could not read,
        // so either one ends the decode.
        if (tag == 0) {
            return fail(fmt::format("{}: invalid tag", message));
        }
        const int field = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
        const auto wire_type = WireFormatLite::GetTagWireType(tag);
        // A key is the field number times 8 plus the wire type: 10 is field 1 with type 2. Numbers
        // start at 1 and types stop at 5, so key 2 (field 0) and key 14 (type 6) are refused.
        if (field == 0 || static_cast<int>(wire_type) > 5) {
            return fail(fmt::format("{}: invalid key", message));
        }
        if (known(field)) {
            // A known number with another type fails the whole decode instead of being skipped.
            // Key 8, field 1 as a varint, is therefore not taken for a message.
            if (wire_type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                return fail(fmt::format("{}: invalid wire type {} for field {}", message, static_cast<int>(wire_type),
                                        field));
            }
            TRY(read(field, input));
            continue;
        }
        // Skipping also checks form: a cut-off value or an end-group key with no start makes it
        // fail.
        if (!WireFormatLite::SkipField(&input, tag)) {
            return fail(fmt::format("{}: failed to skip field {}", message, field));
        }
    }
    return {};
}

// Sets up the stream and its limit for one whole record. The callback is run for known fields only
// and must use up exactly its own field, or the next key is read from the wrong place.
template <typename Read>
Result<void> read_message(std::string_view bytes, std::string_view message, const std::function<bool(int)>& known,
                          Read&& read) {
    // The stream counts in int, so a larger size would not survive the casts below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return fail(fmt::format("{}: message too large", message));
    }
    CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    const auto limit = input.PushLimit(static_cast<int>(bytes.size()));
    TRY(read_fields(input, message, known, read));
    input.PopLimit(limit);
    return {};
}

// The fields shared by both message tables. Fields 6 and 7 are not among them, so they are skipped
// like any unknown number.
bool blob_field(int field) { return (field >= 1 && field <= 5) || field == 8; }

// Reads a nested record in the same stream by narrowing the limit to its length. In the bytes 10 4
// 10 2 104 105, the outer key is field 1 with 4 bytes; inside, key 10 and length 2 give the text
// "hi".
Result<void> read_wrapper(CodedInputStream& input, ContentWrapper& wrapper) {
    std::uint32_t length = 0;
    if (!input.ReadVarint32(&length) || static_cast<std::int64_t>(length) > input.BytesUntilLimit()) {
        return fail("CursorBlob.content_wrapper: length exceeds the remaining input");
    }
    // Counts the nesting by hand, since this record is read without the library's own message
    // parser, and keeps to the stream's depth limit.
    if (!input.IncrementRecursionDepth()) {
        return fail("CursorBlob.content_wrapper: recursion limit exceeded");
    }
    const auto limit = input.PushLimit(static_cast<int>(length));
    TRY(read_fields(input, "ContentWrapper", [](int field) { return field == 1; },
                    [&](int, CodedInputStream& in) -> Result<void> {
                        wrapper.text = TRY(read_string(in, "ContentWrapper", "text"));
                        return {};
                    }));
    // Both the limit and the depth must be put back, or the outer loop would take the wrapper's
    // end for its own and miss the fields after it. An error above returns without doing so, which
    // ends the whole decode anyway.
    input.PopLimit(limit);
    input.DecrementRecursionDepth();
    return {};
}

// Field 1 has no slot here because it is a nested record, and it would land in the default case
// meant for 8. The caller must deal with it first.
std::optional<std::string>& slot(CursorBlob& blob, int field) {
    switch (field) {
        case 2: return blob.uuid;
        case 3: return blob.metadata;
        case 4: return blob.complex_data;
        case 5: return blob.additional_content;
        default: return blob.blob_references;
    }
}

// Here field 1 is plain text and has a slot of its own. The default case stands for 8, as the
// table lets no other number through.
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

// The "type" member picks the block, compared exactly. A missing member or an unknown type is an
// error, and the caller then gives up the whole message.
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
        // The arguments must be present but may be JSON of any type, even null; they are kept as
        // they are.
        if (args == value.end()) {
            return fail("missing field `args`");
        }
        call.args = *args;
        return call;
    }
    if (kind == "tool-result") {
        ToolResultBlock result{TRY(required_text(value, "toolCallId")), TRY(required_text(value, "output")), false};
        // Absent means false, but a value that is not a boolean refuses the block instead of being
        // read as false.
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

// All or nothing: one block that cannot be read refuses the message, so content is never returned
// with gaps.
Result<ComplexMessage> read_complex(std::string_view text) {
    const json value = TRY(tessaroke::common::parse_record_fast(text));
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
    json value = TRY(tessaroke::common::parse_record_fast(bytes));
    if (!value.is_object()) {
        return fail(fmt::format("invalid type: {}, expected struct JsonMessage", tessaroke::common::describe_value(value)));
    }
    JsonMessage message;
    // An id of another type is no id: the message keeps a derived one.
    if (const std::string* id = lookup::text(value, "id")) {
        message.id = *id;
    }
    // Unlike the id, the role is required: a JSON object without one is not a message.
    message.role = TRY(required_text(value, "role"));
    const auto content = value.find("content");
    if (content == value.end()) {
        return fail("missing field `content`");
    }
    // Content is taken whatever its JSON type, without looking at its blocks. Moving it out leaves
    // the other members of the object in place, so the options can still be looked up.
    message.content = std::move(*content);
    const json* options = lookup::member(value, "providerOptions");
    // Each step goes on only if the one before found something, so a message without these
    // options, or with a flag that is not usable, is no summary.
    options = options ? lookup::member(*options, "cursor") : nullptr;
    message.is_summary = options && lookup::flag(*options, "isSummary").value_or(false);
    return message;
}

}  // namespace

// Fields may come in any order and all may be absent, so empty input decodes to a blob with
// nothing set. If a text field occurs twice, the later one replaces the earlier.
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
            // Raw bytes, not text: no UTF-8 check is made, so binary references do not fail the
            // message.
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

// Takes the same numbers as the other table, but field 1 is the text itself instead of a wrapper
// around it. The caller must know which form it has, since the bytes do not say.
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

// Text that cannot be parsed is treated like absent text. Nothing is cached, so each call parses
// the text again.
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

// The first source that answers wins: the role written in the complex data, then a wrapper, then a
// uuid that is not empty. A blob with both a wrapper and a uuid is thus "assistant", and
// unreadable complex data falls through to the later tests.
std::string CursorBlob::get_role() const {
    if (auto complex = parse_complex()) {
        logging::app_log(logging::Level::trace, kTarget, fmt::format("Role from complex_data: {}", complex->role));
        return complex->role;
    }
    if (content_wrapper) {
        logging::app_log(logging::Level::trace, kTarget, "Role from Field 1 structure (has content_wrapper): assistant");
        return "assistant";
    }
    if (uuid && !uuid->empty()) {
        logging::app_log(logging::Level::trace, kTarget, "Role from UUID heuristic (has UUID): user");
        return "user";
    }
    logging::app_log(logging::Level::trace, kTarget, "Role from UUID heuristic (no UUID): assistant");
    return "assistant";
}

// Reports mostly what is present, not what it holds.
json CursorBlob::build_metadata() const {
    json metadata = json::object();
    if (additional_content) {
        metadata["has_additional_content"] = true;
    }
    if (blob_references) {
        metadata["has_blob_references"] = true;
    }
    if (complex_data) {
        // Set even when the data cannot be parsed; only the message id depends on that.
        metadata["has_complex_data"] = true;
        if (auto complex = parse_complex()) {
            metadata["message_id"] = complex->id;
        }
    }
    // The local object hides the member of the same name, hence the explicit "this". An empty text
    // is left out.
    if (this->metadata && !this->metadata->empty()) {
        metadata["metadata"] = *this->metadata;
    }
    return metadata;
}

namespace {

// Whether the text, after a byte order mark and white space as a JSON reader skips them, opens
// an object: only then can it be a JSON message.
bool opens_object(std::string_view bytes) {
    // The mark is three bytes long and can only stand at the very start, so it is removed once,
    // before the white space.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    const auto first = bytes.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && bytes[first] == '{';
}

}  // namespace

// For callers that go through many blobs and need no reason for a refusal. Bytes that cannot be a
// JSON object get the protobuf attempt alone, which saves a parse that is bound to fail. Empty
// input takes the longer way and comes back as an empty protobuf message.
std::optional<CursorMessage> CursorMessage::decode_if_message(std::string_view bytes) {
    if (!bytes.empty() && !opens_object(bytes)) {
        if (auto blob = CursorBlob::decode(bytes)) {
            return CursorMessage{std::move(*blob)};
        }
        return std::nullopt;
    }
    auto decoded = decode_from_bytes(bytes);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

Result<CursorMessage> CursorMessage::decode_from_bytes(std::string_view bytes) {
    // A chat has thousands of blobs: their texts are made only for a log that takes them.
    const bool debug = logging::app_log_enabled(logging::Level::debug);
    if (debug) {
        const std::string_view hint = bytes.empty()        ? "Empty"
                                      : bytes.front() == '{' ? "JSON (starts with '{')"
                                                             : "Protobuf (binary)";
        std::string first;
        for (std::size_t i = 0; i < std::min<std::size_t>(4, bytes.size()); ++i) {
            // Goes through unsigned char so that a byte of 128 or more is not printed as a huge
            // number after sign extension.
            first +=
                fmt::format("{}{}", i == 0 ? "" : ", ", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        }
        logging::app_debug(kTarget, fmt::format("Decoding {} bytes, format hint: {}, first 4 bytes: [{}]",
                                                bytes.size(), hint, first));
    }
    // Protobuf is tried first. JSON text that opens with "{" normally fails it: that byte is 123,
    // field 15 with wire type 3, a group that would need the closing key 124.
    auto blob = CursorBlob::decode(bytes);
    if (blob) {
        logging::app_debug(kTarget, "✓ Protobuf decode SUCCESS");
        return CursorMessage{std::move(*blob)};
    }
    if (debug) {
        logging::app_debug(kTarget, fmt::format("✗ Protobuf decode FAILED: {}", blob.error()));
        logging::app_debug(kTarget, "  Attempting JSON fallback...");
    }
    auto message = read_json_message(bytes);
    if (message) {
        if (debug) {
            logging::app_debug(kTarget,
                               fmt::format("✓ JSON decode SUCCESS (role: {}, id: {})", message->role, message->id));
        }
        return CursorMessage{std::move(*message)};
    }
    if (debug) {
        logging::app_debug(kTarget, fmt::format("⊘ Skipping non-message blob (likely tree/reference blob)\n  "
                                                "Protobuf error: {}\n  JSON error: {}",
                                                blob.error(), message.error()));
    }
    // Only the JSON error reaches the caller; the protobuf one is seen in the debug log alone.
    return fail(message.error());
}

// A JSON message states its role; for a protobuf one it is worked out anew on each call, which may
// parse its complex data.
std::string CursorMessage::role() const {
    if (const auto* json_message = std::get_if<JsonMessage>(&value)) {
        return json_message->role;
    }
    return std::get<CursorBlob>(value).get_role();
}

namespace {

// One field of a record read without a schema: a varint's value, or a length-delimited run.
struct WireField {
    // Whether the run is set tells the two kinds apart: for a run the varint stays 0, and for a
    // varint the run is absent, even when its value is 0.
    int number = 0;
    std::uint64_t varint = 0;
    std::optional<std::string_view> bytes;  // within the record read
};

// The top-level fields of a record, in order; nothing when the bytes are not well-formed.
// Fixed-width and group fields are skipped.
std::optional<std::vector<WireField>> read_wire(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    std::vector<WireField> fields;
    // A stream over an array has the array's size as its limit, so none needs to be pushed here.
    while (input.BytesUntilLimit() > 0) {
        const std::uint32_t tag = input.ReadTagNoLastTag();
        const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
        const auto wire_type = WireFormatLite::GetTagWireType(tag);
        if (tag == 0 || number == 0) {
            return std::nullopt;
        }
        WireField field{number, 0, std::nullopt};
        if (wire_type == WireFormatLite::WIRETYPE_VARINT) {
            if (!input.ReadVarint64(&field.varint)) {
                return std::nullopt;
            }
        } else if (wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            // A view of the run, not a copy: a root lists every message of the chat.
            std::uint32_t length = 0;
            if (!input.ReadVarint32(&length) || static_cast<std::int64_t>(length) > input.BytesUntilLimit()) {
                return std::nullopt;
            }
            // The position is now just past the length, where the run begins. In 10 2 104 105 it
            // is 2, and the view covers "hi". The view points into the caller's buffer, which must
            // outlive the returned fields.
            field.bytes = bytes.substr(static_cast<std::size_t>(input.CurrentPosition()), length);
            if (!input.Skip(static_cast<int>(length))) {
                return std::nullopt;
            }
        } else if (!WireFormatLite::SkipField(&input, tag)) {
            return std::nullopt;
        } else {
            continue;
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

// Written as hex, such an id has 64 characters.
constexpr std::size_t kIdBytes = 32;

// A blob id as Cursor stores it inside a record: 32 raw bytes.
std::optional<std::string> id_of(const WireField& field) {
    // The length is the only test, so another run of 32 bytes would pass too. A varint or a run of
    // another length gives no id.
    if (!field.bytes || field.bytes->size() != kIdBytes) {
        return std::nullopt;
    }
    return to_hex(*field.bytes);
}

// A time in epoch milliseconds; 0 is "not set" in proto3.
std::optional<std::int64_t> millis_of(const WireField& field) {
    // A value above the signed range would turn negative in the cast, so it counts as no time.
    if (field.bytes || field.varint == 0 || field.varint > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(field.varint);
}

// A field that is no id is dropped silently, so the list keeps the record's order but may be
// shorter than the number of fields.
void add_id(std::vector<std::string>& ids, const WireField& field) {
    if (auto id = id_of(field)) {
        ids.push_back(std::move(*id));
    }
}

// Empty text counts as absent, as does text that is not UTF-8.
std::optional<std::string> text_of(const WireField& field) {
    if (!field.bytes || field.bytes->empty() || !tessaroke::common::is_valid_utf8(*field.bytes)) {
        return std::nullopt;
    }
    return std::string(*field.bytes);
}

// Both the path and the branch are needed; a pair with one missing is dropped without failing the
// root. When a member occurs twice the last one counts, even if it is unusable and so clears the
// earlier value.
void add_branch(std::vector<TrackedBranch>& branches, const WireField& field) {
    const auto fields = field.bytes ? read_wire(*field.bytes) : std::nullopt;
    if (!fields) {
        return;
    }
    std::optional<std::string> repo_path;
    std::optional<std::string> branch;
    for (const auto& member : *fields) {
        if (member.number == 1) {
            repo_path = text_of(member);
        } else if (member.number == 2) {
            branch = text_of(member);
        }
    }
    if (repo_path && branch) {
        branches.push_back({std::move(*repo_path), std::move(*branch)});
    }
}

}  // namespace

// Nothing in the bytes says what kind of record they are: any well-formed record decodes, with
// empty lists if no field fits. The caller must already know that the blob is a root.
std::optional<ConversationRoot> decode_root(std::string_view bytes) {
    const auto fields = read_wire(bytes);
    if (!fields) {
        return std::nullopt;
    }
    ConversationRoot root;
    for (const auto& field : *fields) {
        switch (field.number) {
            case 1: add_id(root.message_ids, field); break;
            case 8: add_id(root.turn_ids, field); break;
            case 13: add_id(root.archive_ids, field); break;
            case 9:
                // A URI that is not UTF-8 is left out while the rest of the root stays usable.
                if (field.bytes && tessaroke::common::is_valid_utf8(*field.bytes)) {
                    root.workspace_uris.emplace_back(*field.bytes);
                }
                break;
            case 21: add_branch(root.branches, field); break;
            // If the field occurs again, the last one decides, and an unusable value there leaves
            // the time unset.
            case 26: root.started_ms = millis_of(field); break;
            default: break;
        }
    }
    return root;
}

// Like a root, it decodes from any well-formed record. The summary's own id stays unset when the
// field is absent or not 32 bytes long.
std::optional<SummaryArchive> decode_archive(std::string_view bytes) {
    const auto fields = read_wire(bytes);
    if (!fields) {
        return std::nullopt;
    }
    SummaryArchive archive;
    for (const auto& field : *fields) {
        if (field.number == 1) {
            add_id(archive.summarized_ids, field);
        } else if (field.number == 4) {
            archive.summary_message_id = id_of(field);
        }
    }
    return archive;
}

std::optional<AgentTurn> decode_turn(std::string_view bytes) {
    const auto outer = read_wire(bytes);
    if (!outer) {
        return std::nullopt;
    }
    for (const auto& wrapper : *outer) {
        // The turn sits inside field 1 of an outer record. The first such run decides: the
        // function returns from it, whether it can be read or not, and later fields are not looked
        // at.
        if (wrapper.number != 1 || !wrapper.bytes) {
            continue;
        }
        const auto fields = read_wire(*wrapper.bytes);
        if (!fields) {
            return std::nullopt;
        }
        AgentTurn turn;
        for (const auto& field : *fields) {
            if (field.number == 1) {
                // An unusable id becomes empty text instead of refusing the turn, so callers must
                // be ready for a turn without a user message id.
                turn.user_message_id = id_of(field).value_or("");
            } else if (field.number == 2) {
                add_id(turn.step_ids, field);
            } else if (field.number == 3 && field.bytes && tessaroke::common::is_valid_utf8(*field.bytes)) {
                turn.request_id = *field.bytes;
            }
        }
        return turn;
    }
    return std::nullopt;  // a shell turn, or not a turn
}

// Either time may be missing, and a well-formed record with neither still gives an empty span, not
// a failure.
std::optional<Span> decode_user_message_times(std::string_view bytes) {
    const auto fields = read_wire(bytes);
    if (!fields) {
        return std::nullopt;
    }
    Span span;
    for (const auto& field : *fields) {
        if (field.number == 25) {
            span.started_ms = millis_of(field);
        } else if (field.number == 26) {
            span.completed_ms = millis_of(field);
        }
    }
    return span;
}

std::optional<Step> decode_step(std::string_view bytes) {
    const auto outer = read_wire(bytes);
    if (!outer) {
        return std::nullopt;
    }
    for (const auto& choice : *outer) {
        // The number of the outer field is what tells the kind of step. Fields outside 1 to 3, and
        // varints, are passed over until the first that fits.
        if (!choice.bytes || choice.number < 1 || choice.number > 3) {
            continue;
        }
        const auto fields = read_wire(*choice.bytes);
        if (!fields) {
            return std::nullopt;
        }
        Step step;
        step.kind = choice.number == 1 ? Step::Kind::Assistant
                    : choice.number == 2 ? Step::Kind::ToolCall
                                         : Step::Kind::Thinking;
        // Where the step keeps its text, its call id and its two times.
        const int text_field = step.kind == Step::Kind::ToolCall ? 57 : 1;
        // The end time is always the number after the start: 59 and 60 for a tool call, 2 and 3
        // for an assistant step.
        const int start_field = step.kind == Step::Kind::ToolCall ? 59 : 2;
        for (const auto& field : *fields) {
            if (field.number == text_field && field.bytes && tessaroke::common::is_valid_utf8(*field.bytes)) {
                (step.kind == Step::Kind::ToolCall ? step.tool_call_id : step.text) = *field.bytes;
            } else if (step.kind != Step::Kind::Thinking && field.number == start_field) {
                // Thinking steps are shut out by the condition, so their fields 2 and 3 are never
                // taken for times and their span stays empty.
                step.span.started_ms = millis_of(field);
            } else if (step.kind != Step::Kind::Thinking && field.number == start_field + 1) {
                step.span.completed_ms = millis_of(field);
            }
        }
        return step;
    }
    // Well formed, but with none of the three kinds in it, so it is not a step.
    return std::nullopt;
}

// Gives code outside the same id spelling the decoders use, so ids from records and ids made
// elsewhere can be compared as text.
std::string to_hex(std::string_view bytes) { return tessaroke::common::to_hex(bytes); }

}  // namespace tessaroke::providers::cursor::protobuf
