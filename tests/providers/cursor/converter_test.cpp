/*
 * Checks how a decoded Cursor message is turned into canonical messages, where one input can give
 * several. split() decodes the bytes, wraps them in a CursorMessageWithRaw with fixed session and
 * blob ids and calls to_canonical_split(); shapes() reduces the result to short strings that a
 * table of cases compares. Separate tests cover what those strings leave out: timestamps, uuids,
 * the meta and compaction marks, and a conversion that fails.
 */
#include "providers/cursor/converter.h"

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "providers/cursor/cursor_fixture.h"

namespace tessaroke::providers::cursor::converter {
namespace {

using test::field;

// In milliseconds, this is 2023-11-14T22:13:20.000Z, the base for the made times expected below.
constexpr std::int64_t kCreated = 1'700'000'000'000;

// Each message as "type role content-json" with its uuid left out.
std::vector<std::string> shapes(const std::vector<CanonicalMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) {
        // Goes through to_line and back so that the JSON as written is compared. nlohmann::json
        // sorts object keys, which is why the expected strings have id, input, name, type and not
        // the order of the input.
        auto line = canonical::to_line(message);
        EXPECT_TRUE(line.has_value());
        const auto json = nlohmann::json::parse(*line);
        out.push_back(fmt::format("{} {} {}", json["type"].get<std::string>(), json["message"]["role"].get<std::string>(),
                                  tessaroke::common::dump_compact(json["message"]["content"])));
    }
    return out;
}

// No time of the message's own is given, so its timestamp is kCreated plus sequence seconds.
// Session and blob id are the same on each call, which leaves bytes and sequence as the only
// things that can make derived uuids differ.
Result<std::vector<CanonicalMessage>> split(const std::string& bytes, std::int64_t sequence = 0) {
    auto decoded = protobuf::CursorMessage::decode_from_bytes(bytes);
    EXPECT_TRUE(decoded.has_value()) << decoded.error();
    const CursorMessageWithRaw raw{*decoded, bytes, kCreated, sequence, "session-1", "blob-1"};
    return raw.to_canonical_split();
}

TEST(TimestampTest, CreationPlusOneSecondPerPosition) {
    EXPECT_EQ(CursorMessageWithRaw::calculate_timestamp(kCreated, 0), "2023-11-14T22:13:20.000Z");
    // 65 positions make 65 seconds, and 22:13:20 becomes 22:14:25.
    EXPECT_EQ(CursorMessageWithRaw::calculate_timestamp(kCreated, 65), "2023-11-14T22:14:25.000Z");
    // The milliseconds of the base are kept: 10:00:00.250 and seven seconds make 10:00:07.250.
    EXPECT_EQ(CursorMessageWithRaw::calculate_timestamp(1740823200250, 7), "2025-03-01T10:00:07.250Z");
}

struct SplitCase {
    // Becomes part of the googletest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    // Either plain JSON or protobuf bytes. Text in field(1, field(1, ...)) names no role and comes
    // out as assistant. field(4, ...) carries a JSON message, and its results differ in places
    // from plain JSON: a tool result has is_error false where the plain one has no such key, and
    // redacted reasoning is given with its size, 120 bytes, instead of a fixed text.
    std::string bytes;
    // One entry per message, in order. Thinking, text and tool blocks of a turn do not share a
    // message: a call, r1, r2 and a text give three messages, with r1 and r2 together in the
    // middle one.
    std::vector<std::string> expected;
};

// The table runs under the name Messages/SplitTest, so the plain TEST(SplitTest, ...) cases
// further down form a suite of their own that does not use this class.
class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, GivesTheseMessages) {
    auto messages = split(GetParam().bytes);
    // An empty list is a valid result: blob_without_text has to pass here and then give no
    // messages.
    ASSERT_TRUE(messages.has_value()) << messages.error();
    EXPECT_EQ(shapes(*messages), GetParam().expected);
}

// Sizes in the placeholders are those of the decoded data: 2732 base64 characters are 2732 / 4 * 3
// = 2049 bytes and 4096 hex digits are 2048 bytes, both shown as 2.0 KB. An image given by address
// has no bytes to count, hence the bare [Image]. A lone text becomes a plain string, while text
// next to a file stays an array of blocks. Tool results become user messages even when the source
// role is tool; without a call id the message's id takes its place, and empty output reads (no
// output).
INSTANTIATE_TEST_SUITE_P(
    Messages, SplitTest,
    ::testing::Values(
        SplitCase{"json_string", R"({"id":"m1","role":"user","content":"hello"})", {R"(user user "hello")"}},
        SplitCase{"json_string_holding_an_array", R"({"role":"user","content":"[{\"type\":\"text\",\"text\":\"hi\"}]"})",
                  {R"(user user "hi")"}},
        SplitCase{"json_object_content", R"({"role":"user","content":{"a":1}})", {R"(user user "{\"a\":1}")"}},
        SplitCase{"system_is_meta", R"({"role":"system","content":"You are a coding agent."})",
                  {R"(meta system "You are a coding agent.")"}},
        SplitCase{"think_markers", R"({"role":"assistant","content":[{"type":"text","text":"Hello <think> plan </think> Done"}]})",
                  {R"(assistant assistant "Hello")", R"(assistant assistant [{"thinking":"plan","type":"thinking"}])",
                   R"(assistant assistant "Done")"}},
        SplitCase{"unclosed_think_gives_the_text_once", R"({"role":"assistant","content":[{"type":"text","text":"Hello <think> still going"}]})",
                  {R"(assistant assistant "Hello")", R"(assistant assistant [{"thinking":"still going","type":"thinking"}])"}},
        SplitCase{"unknown_part", R"({"role":"user","content":[{"type":"sound","data":"x"}]})",
                  {R"(user user "[Unknown block type: sound]")"}},
        // Bytes never reach a line: images and files read as the shared placeholders.
        SplitCase{"image_base64", R"({"role":"user","content":[{"type":"image","image":")" + std::string(2732, 'A') + R"(","mediaType":"image/png"}]})",
                  {R"(user user "[Image: image/png, 2.0 KB]")"}},
        SplitCase{"image_uint8array_hex", R"({"role":"user","content":[{"type":"image","image":{"__type":"Uint8Array","hex":")" + std::string(4096, 'a') + R"("},"mimeType":"image/jpeg"}]})",
                  {R"(user user "[Image: image/jpeg, 2.0 KB]")"}},
        SplitCase{"image_data_url", R"({"role":"user","content":[{"type":"image","image":"data:image/gif;base64,)" + std::string(2732, 'A') + R"("}]})",
                  {R"(user user "[Image: image/gif, 2.0 KB]")"}},
        SplitCase{"image_address", R"({"role":"user","content":[{"type":"image","image":"https://example.invalid/a.png"}]})",
                  {R"(user user "[Image]")"}},
        SplitCase{"file_with_name", R"({"role":"user","content":[{"type":"text","text":"see"},{"type":"file","filename":"drift.pdf","mediaType":"application/pdf","data":")" + std::string(2732, 'A') + R"("}]})",
                  {R"(user user [{"text":"see","type":"text"},{"text":"[File: drift.pdf (application/pdf), 2.0 KB]","type":"text"}])"}},
        SplitCase{"redacted_reasoning", R"({"role":"assistant","content":[{"type":"redacted-reasoning","data":"opaque"}]})",
                  {R"(assistant assistant [{"thinking":"[redacted thinking]","type":"thinking"}])"}},
        // Context Cursor adds is no prompt; the typed prompt loses its tags.
        SplitCase{"user_info_only", R"({"role":"user","content":"<user_info>\nOS: linux\n</user_info>"})",
                  {R"(meta user "<user_info>\nOS: linux\n</user_info>")"}},
        SplitCase{"context_blocks_only", R"({"role":"user","content":[{"type":"text","text":"<user_info>a</user_info>\n<git_status>b</git_status>"}]})",
                  {R"(meta user "<user_info>a</user_info>\n<git_status>b</git_status>")"}},
        SplitCase{"query_tags_removed", R"({"role":"user","content":[{"type":"text","text":"<user_query>\nWhy does make fail?\n</user_query>"}]})",
                  {R"(user user "Why does make fail?")"}},
        SplitCase{"query_tags_removed_from_a_string", R"({"role":"user","content":"<user_query>hi</user_query>"})",
                  {R"(user user "hi")"}},
        SplitCase{"context_with_a_query_is_a_prompt", R"({"role":"user","content":"<user_info>a</user_info>\n<user_query>go</user_query>"})",
                  {R"(user user "<user_info>a</user_info>\ngo")"}},
        SplitCase{"assistant_query_tags_kept", R"({"role":"assistant","content":"<user_query>x</user_query>"})",
                  {R"(assistant assistant "<user_query>x</user_query>")"}},
        // The format's assistant turn: reasoning, text, a tool call with args, in that order.
        SplitCase{"assistant_turn",
                  R"({"role":"assistant","content":[{"type":"reasoning","text":"Read the log."},{"type":"text","text":"Running make."},{"type":"tool-call","toolCallId":"call_1","toolName":"Shell","args":{"command":"make"}}]})",
                  {R"(assistant assistant [{"thinking":"Read the log.","type":"thinking"}])",
                   R"(assistant assistant "Running make.")",
                   R"(assistant assistant [{"id":"call_1","input":{"command":"make"},"name":"Shell","type":"tool_use"}])"}},
        SplitCase{"reasoning_between_calls",
                  R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"a","toolName":"T","args":{}},{"type":"reasoning","text":"r1"},{"type":"reasoning","text":"r2"},{"type":"text","text":"t"}]})",
                  {R"(assistant assistant [{"id":"a","input":{},"name":"T","type":"tool_use"}])",
                   R"(assistant assistant [{"thinking":"r1","type":"thinking"},{"thinking":"r2","type":"thinking"}])",
                   R"(assistant assistant "t")"}},
        SplitCase{"summary_is_a_compaction", R"({"role":"user","content":[{"type":"text","text":"So far: fixed make."}],"providerOptions":{"cursor":{"isSummary":true}}})",
                  {R"(meta system "Conversation compacted")", R"(user user "So far: fixed make.")"}},
        SplitCase{"tool_call_with_input", R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"c","toolName":"Read","input":{"path":"a"}}]})",
                  {R"(assistant assistant [{"id":"c","input":{"path":"a"},"name":"Read","type":"tool_use"}])"}},
        // Text before a tool block keeps its message's role.
        SplitCase{"user_text_around_a_result",
                  R"({"role":"user","content":[{"type":"text","text":"A"},{"type":"tool_result","tool_use_id":"t","content":""},{"type":"text","text":"B"}]})",
                  {R"(user user "A")", R"j(user user [{"content":"(no output)","tool_use_id":"t","type":"tool_result"}])j",
                   R"(user user "B")"}},
        SplitCase{"tool_output_text", R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"call_1","toolName":"Shell","result":"exit 2"}]})",
                  {R"(user user [{"content":"exit 2","tool_use_id":"call_1","type":"tool_result"}])"}},
        SplitCase{"tool_output_typed_value", R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"c","output":{"type":"text","value":"ok"}}]})",
                  {R"(user user [{"content":"ok","tool_use_id":"c","type":"tool_result"}])"}},
        SplitCase{"tool_output_json", R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"c","output":{"files":[1]}}]})",
                  {R"(user user [{"content":"{\"files\":[1]}","tool_use_id":"c","type":"tool_result"}])"}},
        SplitCase{"tool_text_only_keyed_by_message", R"({"id":"m9","role":"tool","content":[{"type":"text","text":""}]})",
                  {R"j(user user [{"content":"(no output)","tool_use_id":"m9","type":"tool_result"}])j"}},
        SplitCase{"blob_wrapper_text", field(1, field(1, "hi")), {R"(assistant assistant "hi")"}},
        SplitCase{"blob_without_text", "", {}},
        SplitCase{"complex_tool_call_result_text",
                  field(4, R"({"id":"c","role":"assistant","content":[{"type":"tool-call","toolCallId":"t","toolName":"Shell","args":{}},{"type":"tool-result","toolCallId":"t","output":""},{"type":"text","text":"done"}]})"),
                  {R"(assistant assistant [{"id":"t","input":{},"name":"Shell","type":"tool_use"}])",
                   R"j(user user [{"content":"(no output)","is_error":false,"tool_use_id":"t","type":"tool_result"}])j",
                   R"(assistant assistant "done")"}},
        SplitCase{"complex_user_text_stays_user", field(4, R"({"id":"c","role":"user","content":[{"type":"text","text":"ask"}]})"),
                  {R"(user user "ask")"}},
        SplitCase{"complex_redacted_reasoning",
                  field(4, R"({"id":"c","role":"assistant","content":[{"type":"redacted-reasoning","data":")" + std::string(120, 'x') + R"("}]})"),
                  {R"(assistant assistant [{"thinking":"[Redacted reasoning: 120 bytes]","type":"thinking"}])"}}),
    [](const auto& info) { return info.param.name; });

TEST(SplitTest, ContextAndCompactionLinesAreMarked) {
    auto context = split(R"({"role":"user","content":"<user_info>\nOS: linux\n</user_info>"})");
    ASSERT_TRUE(context.has_value());
    ASSERT_EQ(context->size(), 1u);
    EXPECT_EQ(context->at(0).is_meta, true);
    // A typed prompt has the user type external, as the last test shows. Context has none, so the
    // two differ in this field as well as in is_meta.
    EXPECT_FALSE(context->at(0).user_type.has_value());

    // The source role is assistant, yet the summary comes out as a user message behind an added
    // boundary line.
    auto compacted = split(R"({"role":"assistant","content":"So far.","providerOptions":{"cursor":{"isSummary":true}}})");
    ASSERT_TRUE(compacted.has_value());
    ASSERT_EQ(compacted->size(), 2u);
    const auto& boundary = compacted->at(0);
    const auto& summary = compacted->at(1);
    EXPECT_EQ(boundary.is_meta, true);
    EXPECT_EQ(boundary.provider_metadata, nlohmann::json::parse(R"({"compaction":{}})"));
    EXPECT_EQ(summary.type, MessageType::User);
    EXPECT_EQ(summary.provider_metadata->value("isCompactSummary", false), true);
    // Both lines come from one source message and share its time, so only their order in the list
    // puts the boundary first. They still need ids of their own.
    EXPECT_NE(boundary.uuid, summary.uuid);
    EXPECT_EQ(boundary.timestamp, summary.timestamp);
}

TEST(TimestampTest, OwnTimeWinsOverTheMadeOne) {
    const std::string bytes = R"({"role":"user","content":"hi"})";
    auto decoded = protobuf::CursorMessage::decode_from_bytes(bytes);
    ASSERT_TRUE(decoded.has_value());
    // The position is 2, so a made time is 22:13:20 plus two seconds. An own time is taken as it
    // is, with no seconds added. The largest int64 is too large for a date and falls back to the
    // made time, like a missing one.
    for (const auto& [own, expected] : std::vector<std::pair<std::optional<std::int64_t>, std::string>>{
             {1781000000123, "2026-06-09T10:13:20.123Z"},
             {std::nullopt, "2023-11-14T22:13:22.000Z"},
             {std::numeric_limits<std::int64_t>::max(), "2023-11-14T22:13:22.000Z"}}) {
        const CursorMessageWithRaw raw{*decoded, bytes, kCreated, 2, "s", "b", own};
        EXPECT_EQ(raw.timestamp(), expected);
    }
}

TEST(SplitTest, InvalidComplexDataFails) {
    // Decoding succeeds, as split() would report a failure there itself. The bad JSON in field 4
    // is only noticed by to_canonical_split().
    auto messages = split(field(4, "not json"));
    ASSERT_FALSE(messages.has_value());
    EXPECT_EQ(messages.error(), "Failed to parse complex message");
}

TEST(UuidTest, SameBlobAndPlaceGiveTheSameIds) {
    const std::string bytes =
        R"({"role":"assistant","content":[{"type":"text","text":"A"},{"type":"tool-call","toolCallId":"c","toolName":"T","args":{}}]})";
    // The same bytes at the same position must give the same uuids on each conversion, while
    // position 4 must give others although the blob id is equal.
    auto first = split(bytes, 3);
    auto again = split(bytes, 3);
    auto elsewhere = split(bytes, 4);
    ASSERT_TRUE(first && again && elsewhere);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ(first->at(0).uuid, again->at(0).uuid);
    EXPECT_NE(first->at(0).uuid, first->at(1).uuid);
    EXPECT_NE(first->at(0).uuid, elsewhere->at(0).uuid);
    EXPECT_EQ(first->at(0).uuid.size(), 36u);
}

TEST(UuidTest, SourceIdsAreKeptAndEmptyOnesDerived) {
    auto with_id = split(R"({"id":"m1","role":"user","content":"hello"})");
    // In the protobuf wire format 0x12 opens field 2 and the zero is its length, so the field is
    // present but empty and a uuid is derived. The explicit size of 2 keeps the zero byte, which
    // would otherwise end the string.
    auto empty_uuid = split(field(1, field(1, "hi")) + std::string("\x12\x00", 2));
    ASSERT_TRUE(with_id && empty_uuid);
    // A source id is passed on unchanged and need not look like a UUID.
    EXPECT_EQ(with_id->at(0).uuid, "m1");
    EXPECT_EQ(with_id->at(0).user_type, "external");
    EXPECT_EQ(empty_uuid->at(0).uuid.size(), 36u);
}

}  // namespace
}  // namespace tessaroke::providers::cursor::converter
