/*
 * Feeds hand-built bytes to the decoders for chat blobs and roots, and checks both what is read
 * and what is refused. Message blobs come as protobuf or as JSON, and the DecodeTest table runs
 * both forms through the two decoding entry points, which must agree. Later tests look at single
 * parts: repeated fields, the metadata summary, tool results and the lists in a root. The bytes
 * come from the fixture's field and varint helpers, or are spelled out where they must be
 * malformed.
 */
#include "providers/cursor/protobuf.h"

#include <gtest/gtest.h>

#include "providers/cursor/cursor_fixture.h"

namespace tessaroke::providers::cursor::protobuf {
namespace {

using test::field;
using test::varint;
using test::varint_field;

// Opens `depth` groups of field 7 inside one another, then closes them all. The low three bits of
// a tag give the wire type, 3 to start a group and 4 to end it, so depth 2 yields the tags 59 59
// 60 60.
std::string nested_groups(int depth) {
    std::string bytes;
    for (int i = 0; i < depth; ++i) bytes += varint(7 << 3 | 3);
    for (int i = 0; i < depth; ++i) bytes += varint(7 << 3 | 4);
    return bytes;
}

// One blob with its expected outcome. An empty `kind` means both decoders must refuse it, and
// `role` is then not looked at.
struct DecodeCase {
    std::string name;
    std::string bytes;
    std::string kind;  // "Protobuf", "JSON" or "" for an error
    std::string role;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesAsExpected) {
    const auto& c = GetParam();
    auto decoded = CursorMessage::decode_from_bytes(c.bytes);
    // What the row reader asks (whether a blob is a message) has the same answer.
    const auto message = CursorMessage::decode_if_message(c.bytes);
    if (c.kind.empty()) {
        EXPECT_FALSE(decoded.has_value());
        EXPECT_FALSE(message.has_value());
        return;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->kind(), c.kind);
    EXPECT_EQ(decoded->role(), c.role);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->kind(), c.kind);
    EXPECT_EQ(message->role(), c.role);
}

const std::string kUserComplex = R"({"id":"c1","role":"user","content":[{"type":"text","text":"hi"}]})";
// Differs from kUserComplex in its block type, "image", which makes the complex form unreadable;
// the role then has to come from the blob's plain fields.
const std::string kImageComplex = R"({"id":"c1","role":"user","content":[{"type":"image","data":"x"}]})";

// Without a readable complex message, a non-empty field 2 makes the role "user"; otherwise it is
// "assistant", even for no bytes at all. Literals holding a zero byte pass their length, or the
// string would end there. "\x12\x05" is kept apart from "ab" because a hex escape would swallow
// those letters; it promises five bytes and two follow. In "\x38\xff" the last byte says that more
// will come. Groups pass at 99 levels and fail at 101.
INSTANTIATE_TEST_SUITE_P(
    Blobs, DecodeTest,
    ::testing::Values(
        DecodeCase{"empty", "", "Protobuf", "assistant"},
        DecodeCase{"empty_wrapper", std::string("\x0a\x00", 2), "Protobuf", "assistant"},
        DecodeCase{"empty_uuid", std::string("\x12\x00", 2), "Protobuf", "assistant"},
        DecodeCase{"uuid", field(2, "abc"), "Protobuf", "user"},
        DecodeCase{"step_with_text", field(1, field(1, "Done.")), "Protobuf", "assistant"},
        DecodeCase{"complex_role_wins", field(1, field(1, "x")) + field(4, kUserComplex), "Protobuf", "user"},
        DecodeCase{"invalid_complex_falls_back", field(2, "abc") + field(4, kImageComplex), "Protobuf", "user"},
        DecodeCase{"unknown_field_skipped", varint_field(7, 300) + field(2, "abc"), "Protobuf", "user"},
        DecodeCase{"groups_at_the_depth_limit", nested_groups(99), "Protobuf", "assistant"},
        DecodeCase{"groups_too_deep", nested_groups(101), "", ""},
        DecodeCase{"unmatched_end_group", varint(7 << 3 | 4), "", ""},
        DecodeCase{"uuid_as_varint", varint_field(2, 5), "", ""},
        DecodeCase{"truncated_varint", std::string("\x38\xff", 2), "", ""},
        DecodeCase{"length_past_the_end", std::string("\x12\x05" "ab", 4), "", ""},
        DecodeCase{"invalid_utf8_uuid", field(2, "\xff"), "", ""},
        DecodeCase{"json_without_id", R"({"role":"user","content":[]})", "JSON", "user"},
        DecodeCase{"json_tool", R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"call_1","toolName":"Shell","result":"exit 2"}]})", "JSON", "tool"},
        DecodeCase{"json_after_a_byte_order_mark_and_space", "\xEF\xBB\xBF \n" R"({"role":"user","content":[]})", "JSON", "user"},
        DecodeCase{"json_that_is_no_object", R"(["role","user"])", "", ""},
        DecodeCase{"json_without_role", R"({"content":"x"})", "", ""},
        DecodeCase{"json_null_id_is_no_id", R"({"id":null,"role":"user","content":"x"})", "JSON", "user"}),
    [](const auto& info) { return info.param.name; });

// A plain TEST, so it runs under DecodeTest, while the table's cases run under Blobs/DecodeTest.
TEST(DecodeTest, JsonErrorNamesTheMissingField) {
    auto decoded = CursorMessage::decode_from_bytes(R"({"content":"x"})");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().find("role"), std::string::npos) << decoded.error();
}

// Protobuf lets a single field occur more than once, and the later value wins.
TEST(CursorBlobTest, RepeatedWrapperKeepsTheLastText) {
    auto blob = CursorBlob::decode(field(1, field(1, "first")) + field(1, field(1, "second")));
    ASSERT_TRUE(blob.has_value()) << blob.error();
    EXPECT_EQ(blob->content_wrapper->text, "second");
}

TEST(CursorBlobTest, MetadataNamesWhatTheBlobCarries) {
    // Field 4 is not JSON and still sets has_complex_data: the flags tell that something is there,
    // not that it can be parsed.
    auto blob = CursorBlob::decode(field(3, "m") + field(4, "not json") + field(5, "a") + field(8, "\x01\x02"));
    ASSERT_TRUE(blob.has_value()) << blob.error();
    EXPECT_EQ(blob->build_metadata(), (nlohmann::json{{"has_additional_content", true},
                                                      {"has_blob_references", true},
                                                      {"has_complex_data", true},
                                                      {"metadata", "m"}}));
}

TEST(ComplexMessageTest, ToolResultFlagIsOptionalAndOutputMustBeText) {
    // Filled in directly, without wire bytes, so parse_complex is tested alone. The first block
    // has no error flag and reads as no error, with an empty output accepted; an object as output
    // fails the whole parse.
    CursorBlob blob;
    blob.complex_data = R"({"id":"c","role":"assistant","content":[{"type":"tool-result","toolCallId":"t","output":""}]})";
    auto complex = blob.parse_complex();
    ASSERT_TRUE(complex.has_value());
    EXPECT_FALSE(std::get<ToolResultBlock>(complex->content.at(0)).is_error);
    blob.complex_data = R"({"id":"c","role":"assistant","content":[{"type":"tool-result","toolCallId":"t","output":{}}]})";
    EXPECT_FALSE(blob.parse_complex().has_value());
}

TEST(RootTest, ReadsMessageIdsAndWorkspaceUris) {
    const std::string id(32, '\xab');
    // The 32 bytes in field 8 are also shaped like an id but must stay out of message_ids. The id
    // from field 1 comes back as 64 lower-case hex digits.
    const std::string bytes = field(1, id) + field(8, std::string(32, '\x01')) +
                              field(5, varint_field(1, 28484) + varint_field(2, 200000)) +
                              field(9, "file:///home/ann/shop") + varint_field(26, 1781000000000);
    const auto root = decode_root(bytes);
    ASSERT_TRUE(root.has_value());
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += "ab";
    EXPECT_EQ(root->message_ids, std::vector<std::string>{expected});
    EXPECT_EQ(root->workspace_uris, std::vector<std::string>{"file:///home/ann/shop"});
    // JSON text must not pass for a root. Read as protobuf, "{" starts a group, the quote is a tag
    // for field 4, and "r" gives a length of 114, far past the end.
    EXPECT_FALSE(decode_root("{\"role\":\"user\"}").has_value());
}

// The repositories a chat tracks, with the branch each was on; an entry missing either text, or
// with one that is no UTF-8, names none.
TEST(RootTest, ReadsTheTrackedBranches) {
    // Four entries: a full one, one without a branch, one whose branch is not UTF-8, and one with
    // its two fields swapped. The middle two are dropped without failing the root, and the last
    // counts because field order does not matter.
    const std::string bytes = field(21, field(1, "/home/ann/shop") + field(2, "main")) +
                              field(21, field(1, "/home/ann/lib")) + field(21, field(1, "/x") + field(2, "\xff")) +
                              field(21, field(2, "dev") + field(1, "/home/ann/web"));
    const auto root = decode_root(bytes);
    ASSERT_TRUE(root.has_value());
    ASSERT_EQ(root->branches.size(), 2u);
    EXPECT_EQ(root->branches[0].repo_path, "/home/ann/shop");
    EXPECT_EQ(root->branches[0].branch, "main");
    EXPECT_EQ(root->branches[1].repo_path, "/home/ann/web");
    EXPECT_EQ(root->branches[1].branch, "dev");
}

}  // namespace
}  // namespace tessaroke::providers::cursor::protobuf
