/*
 * Exercises the canonical transcript format in both directions: messages written out as single
 * JSON lines, and message content read back from JSON. The writer tests start from one shared
 * minimal message, change it, and compare the exact bytes, so key order, escaping and the
 * difference between unset and empty are all pinned down. The file test joins lines into a
 * transcript and writes it inside a temporary home. The reader tests compare either the resulting
 * blocks or the full error text, and a round trip ties both halves together. Two compile-time
 * checks at the end cover the converter concept.
 */
#include "providers/canonical/message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/canonical/converter.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::canonical {
namespace {

using nlohmann::json;

// Leaves the optional fields unset, so a test sets only what it is about. The expected strings
// spell these values out, the shared prefix in CanonicalLineTail among them, so changing one here
// means changing those literals too.
CanonicalMessage minimal() {
    CanonicalMessage m;
    m.uuid = "u1";
    m.timestamp = "2025-01-02T03:04:05.678Z";
    m.type = MessageType::User;
    m.session_id = "s1";
    m.provider = "claude-code";
    m.message.role = "user";
    // Content holds either plain text or a list of blocks; the explicit std::string selects the
    // plain-text form.
    m.message.content = std::string("hi");
    return m;
}

// Uses EXPECT because ASSERT needs a void function. After a failed write the caller gets an empty
// string, so its own comparison fails as well instead of the test ending here.
std::string line(const CanonicalMessage& m) {
    auto written = to_line(m);
    EXPECT_TRUE(written.has_value()) << written.error();
    return written.value_or("");
}

// Unset optionals leave their keys out altogether; they are not written as null.
TEST(CanonicalLine, MinimalMessageHasOnlyTheRequiredKeys) {
    EXPECT_EQ(line(minimal()),
              R"({"uuid":"u1","timestamp":"2025-01-02T03:04:05.678Z","type":"user","sessionId":"s1",)"
              R"("provider":"claude-code","message":{"role":"user","content":"hi"}})");
}

// The order comes from the writer, not from the assignments below or from sorting: "message"
// stands between "userType" and "providerMetadata", though a json object would sort its keys by
// name.
TEST(CanonicalLine, EveryOptionalPresentInTableOrder) {
    CanonicalMessage m = minimal();
    m.type = MessageType::Assistant;
    m.cwd = "/w";
    m.git_branch = "main";
    m.version = "1.0";
    m.parent_uuid = "u0";
    // Set to false on purpose: being set decides whether the key is written, not being true.
    m.is_sidechain = false;
    m.user_type = "external";
    m.message.role = "assistant";
    m.message.model = "m-1";
    // Four different numbers, so two swapped counts would show: input 1, output 2, cache creation
    // 3, cache read 4.
    m.message.usage = TokenUsage{1, 2, 3, 4};
    m.provider_metadata = json{{"k", 1}};
    m.is_meta = true;
    m.request_id = "r1";
    m.tool_use_result = json::array({1, "two"});
    EXPECT_EQ(line(m),
              R"({"uuid":"u1","timestamp":"2025-01-02T03:04:05.678Z","type":"assistant","sessionId":"s1",)"
              R"("provider":"claude-code","cwd":"/w","gitBranch":"main","version":"1.0","parentUuid":"u0",)"
              R"("isSidechain":false,"userType":"external","message":{"role":"assistant","content":"hi",)"
              R"("model":"m-1","usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,)"
              R"("cache_read_input_tokens":4}},"providerMetadata":{"k":1},"isMeta":true,"requestId":"r1",)"
              R"("toolUseResult":[1,"two"]})");
}

// Each row: how the message is changed, and the text of its "message" member and what follows.
struct MessageCase {
    const char* name;
    // A plain function pointer, which works because the lambdas capture nothing. Each one must
    // also set the type to Meta, since the test expects "type":"meta" in the part before the tail.
    void (*change)(CanonicalMessage&);
    // Everything after the comma that follows the provider, including the brace that closes the
    // line.
    const char* tail;
};

class CanonicalLineTail : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CanonicalLineTail, WritesExactBytes) {
    CanonicalMessage m = minimal();
    GetParam().change(m);
    const std::string written = line(m);
    const std::string prefix =
        R"({"uuid":"u1","timestamp":"2025-01-02T03:04:05.678Z","type":"meta","sessionId":"s1","provider":"claude-code",)";
    // Stops the test before substr, which throws when the start lies past the end, as it would for
    // the empty string line() returns on failure.
    ASSERT_TRUE(written.starts_with(prefix)) << written;
    EXPECT_EQ(written.substr(prefix.size()), GetParam().tail);
}

// The lambda at the end turns each case's name into the test's name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalLineTail,
    ::testing::Values(
        MessageCase{"EmptyUsage",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        // Usage that is set but holds no counts is written as {}, unlike unset
                        // usage, which drops the key.
                        m.message.usage = TokenUsage{};
                    },
                    R"("message":{"role":"user","content":"hi","usage":{}}})"},
        MessageCase{"OutputTokensOnly",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        // Counts left unset inside usage are skipped one by one; only the 7
                        // appears, with no nulls around it.
                        m.message.usage = TokenUsage{std::nullopt, 7, std::nullopt, std::nullopt};
                    },
                    R"("message":{"role":"user","content":"hi","usage":{"output_tokens":7}}})"},
        MessageCase{"ToolResultWithoutAndWithIsError",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        // The first result has no error flag and gets no "is_error" key; the
                        // second has false, which is written. Its empty content is written too.
                        m.message.content = std::vector<ContentBlock>{ToolResultBlock{"t1", "ok", std::nullopt},
                                                                      ToolResultBlock{"t2", "", false}};
                    },
                    R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},)"
                    R"({"type":"tool_result","tool_use_id":"t2","content":"","is_error":false}]}})"},
        MessageCase{"EmptyTextAndAllBlockKinds",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        // Generic objects come out with sorted keys at every depth, because json
                        // stores them that way: z, a, m becomes a, m, z, and the inner y, b
                        // becomes b, y. The null member is kept.
                        m.message.content = std::vector<ContentBlock>{
                            TextBlock{""}, ThinkingBlock{"hmm"},
                            ToolUseBlock{"t1", "Read", json::parse(R"({"z":1,"a":{"y":2,"b":3},"m":null})")}};
                    },
                    R"("message":{"role":"user","content":[{"type":"text","text":""},)"
                    R"({"type":"thinking","thinking":"hmm"},)"
                    R"({"type":"tool_use","id":"t1","name":"Read","input":{"a":{"b":3,"y":2},"m":null,"z":1}}]}})"},
        MessageCase{"EmptyBlocks",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        // An empty block list stays a list, [], while the empty plain text in the
                        // next case is written as "".
                        m.message.content = std::vector<ContentBlock>{};
                    },
                    R"("message":{"role":"user","content":[]}})"},
        MessageCase{"EmptyPlainText",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        m.message.content = std::string();
                    },
                    R"("message":{"role":"user","content":""}})"},
        MessageCase{"ProviderMetadataNull",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        // A field that is set and holds JSON null is written as null; only an
                        // unset one loses its key.
                        m.provider_metadata = json(nullptr);
                    },
                    R"("message":{"role":"user","content":"hi"},"providerMetadata":null})"},
        MessageCase{"Escaping",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        m.message.content = std::string("a\nb\tc\x01 \"q\" \\ / \x7f \b\f\r é 🚀");
                    },
                    "\"message\":{\"role\":\"user\",\"content\":"
                    "\"a\\nb\\tc\\u0001 \\\"q\\\" \\\\ / \x7f \\b\\f\\r é 🚀\"}}"},
        MessageCase{"NumbersInGenericValues",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        // 18446744073709551615 is the largest unsigned 64-bit value and must keep
                        // every digit, which a detour through double would lose. The exponent
                        // gains a sign, so 1e300 is written as 1e+300.
                        m.tool_use_result = json::parse(R"([0.1,-5,18446744073709551615,1e300,2.5])");
                    },
                    R"("message":{"role":"user","content":"hi"},"toolUseResult":[0.1,-5,18446744073709551615,1e+300,2.5]})"},
        MessageCase{"GenericValuesOfEveryKind",
                    [](CanonicalMessage& m) {
                        m.type = MessageType::Meta;
                        m.provider_metadata = json::parse(
                            R"({"t":true,"f":false,"n":null,"e":{},"l":[],"i":-9223372036854775808,"u":0,)"
                            R"("s":"a\"b\\c\n\u0001\u007f é","\u0002k\"":[{"z":[[]],"a":"x"},1.5]})");
                    },
                    "\"message\":{\"role\":\"user\",\"content\":\"hi\"},\"providerMetadata\":"
                    "{\"\\u0002k\\\"\":[{\"a\":\"x\",\"z\":[[]]},1.5],\"e\":{},\"f\":false,"
                    "\"i\":-9223372036854775808,\"l\":[],\"n\":null,\"s\":\"a\\\"b\\\\c\\n\\u0001\x7f é\","
                    "\"t\":true,\"u\":0}}"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(CanonicalLine, TextThatIsNotUtf8FailsAndTheLenientWriterDropsIt) {
    CanonicalMessage bad = minimal();
    // 0xC3 opens a two-byte character, but 0x28 cannot continue one.
    bad.message.content = std::string("\xC3\x28");
    EXPECT_FALSE(to_line(bad).has_value());
    EXPECT_FALSE(to_line_lenient(bad).has_value());
    EXPECT_FALSE(to_transcript({minimal(), bad}).has_value());
    // The strict writer fails the whole transcript over one bad message. The lenient one skips it
    // without leaving a blank line: three messages, two lines, one line feed between them.
    EXPECT_EQ(to_transcript_lenient({minimal(), bad, minimal()}), line(minimal()) + "\n" + line(minimal()));
}

// Wherever the bad text sits, the line fails with the writer's error text and an output
// buffer keeps what it held.
TEST(CanonicalLine, TextThatIsNotUtf8FailsTheSameWayWherever) {
    const struct {
        const char* name;
        void (*change)(CanonicalMessage&);
        // The index counts bytes within the offending string, not within the line: in "/w\xC3\x28"
        // the 0x28 is byte 3. Text that ends in the middle of a character, like "a\xC3", gets the
        // "incomplete" wording instead.
        const char* error;
    } cases[] = {
        {"uuid", [](CanonicalMessage& m) { m.uuid = "\xff"; },
         "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},
        {"optional text", [](CanonicalMessage& m) { m.cwd = "/w\xC3\x28"; },
         "[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0x28"},
        {"block", [](CanonicalMessage& m) { m.message.content = std::vector<ContentBlock>{TextBlock{"ok"}, ThinkingBlock{"a\xC3"}}; },
         "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3"},
        {"generic value", [](CanonicalMessage& m) { m.tool_use_result = json{{"k", "\xC3\x28"}}; },
         "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0x28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CanonicalMessage m = minimal();
        c.change(m);
        const auto written = to_line(m);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), c.error);
        // In most cases valid text precedes the bad part, such as the "ok" block, so output left
        // half written would show up after "kept".
        std::string out = "kept";
        EXPECT_FALSE(append_line(m, out).has_value());
        EXPECT_EQ(out, "kept");
    }
    // On success the line goes after what the buffer holds, with no line feed added; separating
    // lines is up to the caller.
    std::string out = "a\n";
    ASSERT_TRUE(append_line(minimal(), out).has_value());
    EXPECT_EQ(out, "a\n" + line(minimal()));
}

TEST(CanonicalFile, LinesJoinedWithoutTrailingLineFeedAndWrittenWhole) {
    const testing::TempHome home;
    const auto path = home.root() / "s.jsonl";
    const auto three = to_transcript({minimal(), minimal(), minimal()});
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(std::count(three->begin(), three->end(), '\n'), 2);
    EXPECT_FALSE(three->ends_with("\n"));

    testing::write_file(path, std::string(5000, 'x'));  // an older, longer transcript is replaced, not overlaid
    const auto written = write_transcript_file(path, *three);
    ASSERT_TRUE(written.has_value()) << written.error();
    // The value returned on success is the number of bytes written.
    EXPECT_EQ(*written, three->size());
    EXPECT_EQ(testing::read_file(path), *three);

    // No messages is a success that gives an empty transcript, and writing it empties the existing
    // file.
    const auto empty = to_transcript({});
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(write_transcript_file(path, *empty).has_value());
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // Only the transcript is left in the folder: no temporary file survives the write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.root()), std::filesystem::directory_iterator()), 1);
}

// ---- reading ----

Result<MessageContent> parse(const std::string& text) { return parse_message_content(text); }

// Any fault inside "content" ends in this one text, which hides the cause. A tool_use without
// input reads the same as a numeric content, whereas read_content_block names the missing field.
constexpr const char* kUntagged = "data did not match any variant of untagged enum ContentValue";

struct ReadError {
    const char* name;
    const char* input;
    const char* error;
};

class MessageContentRefused : public ::testing::TestWithParam<ReadError> {};

TEST_P(MessageContentRefused, WithTheReadersText) {
    const auto read = parse(GetParam().input);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), GetParam().error);
}

// An unknown kind such as "hologram" refuses the whole message, and so does a broken text block
// beside an image. Faults outside "content" keep their own text. 4294967296 is one past the
// largest u32. The repeated role has to be caught while parsing the text, since a json object
// holds one value per key. The array form needs exactly four elements, so three and five are both
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageContentRefused,
    ::testing::Values(
        ReadError{"ContentNumber", R"({"role":"user","content":5})", kUntagged},
        ReadError{"UnknownBlockAmongTextBlocks",
                  R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"hologram","source":{}},{"type":"text","text":"b"}]})",
                  kUntagged},
        ReadError{"LeftOutKindBesideABrokenBlock",
                  R"({"role":"user","content":[{"type":"image","source":{}},{"type":"text"}]})", kUntagged},
        ReadError{"ToolUseWithoutInput", R"({"role":"user","content":[{"type":"tool_use","id":"t","name":"n"}]})",
                  kUntagged},
        ReadError{"ToolResultContentNumber",
                  R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":3}]})", kUntagged},
        ReadError{"MissingRole", R"({"content":"x"})", "missing field `role`"},
        ReadError{"MissingContent", R"({"role":"user"})", "missing field `content`"},
        ReadError{"RoleNotAString", R"({"role":7,"content":"x"})", "invalid type: integer `7`, expected a string"},
        ReadError{"ModelNotAString", R"({"role":"u","content":"x","model":true})",
                  "invalid type: boolean `true`, expected a string"},
        ReadError{"UsageTooLarge", R"({"role":"u","content":"x","usage":{"input_tokens":4294967296}})",
                  "invalid value: integer `4294967296`, expected u32"},
        ReadError{"UsageNegative", R"({"role":"u","content":"x","usage":{"output_tokens":-1}})",
                  "invalid value: integer `-1`, expected u32"},
        ReadError{"UsageFraction", R"({"role":"u","content":"x","usage":{"output_tokens":1.5}})",
                  "invalid type: floating point `1.5`, expected u32"},
        ReadError{"DuplicateKey", R"({"role":"u","role":"v","content":"x"})", "duplicate field `role`"},
        ReadError{"NotAnObject", R"("text")", "invalid type: string \"text\", expected struct MessageContent"},
        ReadError{"ShortArrayForm", R"(["user","x",null])", "invalid length 3, expected struct MessageContent with 4 elements"},
        ReadError{"LongArrayForm", R"(["user","x",null,null,1])", "invalid length 5, expected fewer elements in array"}),
    [](const ::testing::TestParamInfo<ReadError>& info) { return std::string(info.param.name); });

// A null optional reads as unset, and unknown keys are ignored both in the message and inside
// usage. 4294967295 is the largest count accepted.
TEST(MessageContentRead, OptionalsAbsentAndUnknownKeysIgnored) {
    const auto read = parse(R"({"role":"user","content":"x","model":null,"id":"ignored",
                                "usage":{"input_tokens":4294967295,"output_tokens":null,"service_tier":"x"}})");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->model.has_value());
    ASSERT_TRUE(read->usage.has_value());
    EXPECT_EQ(*read->usage, (TokenUsage{4294967295u, std::nullopt, std::nullopt, std::nullopt}));

    const auto bare = parse(R"({"role":"user","content":"x"})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->usage.has_value());
    EXPECT_FALSE(bare->model.has_value());
}

// The last block's tag is a number, an index into text, tool_use, tool_result, thinking, so 1
// means tool_use. A null tool input is accepted and kept as null, although leaving the key out is
// an error.
TEST(MessageContentRead, BlocksOfEveryKind) {
    const auto read = parse(R"({"role":"assistant","content":[
        {"type":"text","text":"a","extra":1},
        {"type":"thinking","thinking":"t","signature":"sig"},
        {"type":"tool_use","id":"t1","name":"Bash","input":null},
        {"type":"tool_result","tool_use_id":"t1","content":"done"},
        {"type":"tool_result","tool_use_id":"t2","content":"bad","is_error":true},
        {"type":1,"id":"t3","name":"Edit","input":{"b":1,"a":2}}]})");
    ASSERT_TRUE(read.has_value()) << read.error();
    const std::vector<ContentBlock> expected{
        TextBlock{"a"},
        ThinkingBlock{"t"},
        ToolUseBlock{"t1", "Bash", json(nullptr)},
        ToolResultBlock{"t1", "done", std::nullopt},
        ToolResultBlock{"t2", "bad", true},
        ToolUseBlock{"t3", "Edit", json{{"a", 2}, {"b", 1}}},
    };
    EXPECT_EQ(std::get<std::vector<ContentBlock>>(read->content), expected);
}

// Sub-agent results arrive as a list of content blocks; their texts are kept, not the message lost.
TEST(MessageContentRead, ToolResultWithBlockListKeepsItsTexts) {
    // The parts are joined with line feeds into one string, and the image leaves a placeholder
    // line in its place. With no media type given, that line shows only the size.
    const auto read = parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[
        {"type":"text","text":"first"},{"type":"image","source":{"data":"..."}},{"type":"text","text":"second"}]}]})");
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto& blocks = std::get<std::vector<ContentBlock>>(read->content);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], ContentBlock(ToolResultBlock{"t1", "first\n[Image: 0.0 KB]\nsecond", std::nullopt}));
}

// Kinds the model has no place for stand as placeholders where they were, and are counted.
TEST(MessageContentRead, BlocksWithoutACanonicalFormBecomePlaceholders) {
    const struct {
        const char* name;
        const char* content;
        std::vector<ContentBlock> expected;
        // How many blocks were replaced or reshaped. In the server tool case the call and both
        // results count although they become ordinary tool blocks, giving 3; the plain text does
        // not count. An image nested in a tool result counts as well.
        std::size_t left_out;
    } cases[] = {
        {"pasted image beside the words",
         R"([{"type":"text","text":"why?"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}])",
         {TextBlock{"why?"}, TextBlock{"[Image: image/png, 0.0 KB]"}}, 1},
        {"document and redacted thinking",
         R"([{"type":"document","source":{}},{"type":"redacted_thinking","data":"x"},{"type":"text","text":"a"}])",
         {TextBlock{"[Document]"}, ThinkingBlock{"[redacted thinking]"}, TextBlock{"a"}}, 2},
        {"server tool call and its result",
         R"([{"type":"server_tool_use","id":"s1","name":"web_search","input":{}},{"type":"web_search_tool_result","tool_use_id":"s1","content":[]},{"type":"advisor_tool_result"},{"type":"text","text":"found"}])",
         {ToolUseBlock{"s1", "web_search", json::object()}, ToolResultBlock{"s1", "", std::nullopt},
          ToolResultBlock{"", "", std::nullopt}, TextBlock{"found"}}, 3},
        {"image inside a tool result",
         R"([{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"shot"},{"type":"image","source":{}}]}])",
         {ToolResultBlock{"t1", "shot\n[Image]", std::nullopt}}, 1},
        {"only an image is never an empty list", R"([{"type":"image","source":{}}])", {TextBlock{"[Image]"}}, 1},
    };
    for (const auto& c : cases) {
        std::size_t left_out = 0;
        const auto read = read_message_content(json::parse(std::string(R"({"role":"user","content":)") + c.content + "}"),
                                               &left_out);
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        EXPECT_EQ(std::get<std::vector<ContentBlock>>(read->content), c.expected) << c.name;
        EXPECT_EQ(left_out, c.left_out) << c.name;
    }
    // Nothing is counted for content that is refused.
    std::size_t left_out = 0;
    // The image alone would count as 1, but the unknown kind after it refuses the content, so the
    // counter must stay at 0.
    EXPECT_FALSE(read_message_content(json::parse(R"({"role":"user","content":[{"type":"image"},{"type":"bogus"}]})"),
                                      &left_out)
                     .has_value());
    EXPECT_EQ(left_out, 0u);
}

// Reading a single block gives the precise cause. It makes no placeholders: "image" is an unknown
// variant here, though read_message_content accepts it. Tags are case-sensitive, and index 4 is
// one past the last of the four kinds.
TEST(ContentBlockRead, TagErrors) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {R"({"text":"a"})", "missing field `type`"},
        {R"({"type":"image"})", "unknown variant `image`, expected one of `text`, `tool_use`, `tool_result`, `thinking`"},
        {R"({"type":"Text","text":"a"})", "unknown variant `Text`, expected one of `text`, `tool_use`, `tool_result`, `thinking`"},
        {R"({"type":4,"text":"a"})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"({"type":"text"})", "missing field `text`"},
        {R"({"type":"tool_result","tool_use_id":"t","content":"c","is_error":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        const auto read = read_content_block(json::parse(c.input));
        ASSERT_FALSE(read.has_value()) << c.input;
        EXPECT_EQ(read.error(), c.error) << c.input;
    }
    // A block may also be an array: the tag first, then the fields in order, here id, name and
    // input.
    const auto array_form = read_content_block(json::parse(R"(["tool_use","t","n",{"x":1}])"));
    ASSERT_TRUE(array_form.has_value()) << array_form.error();
    EXPECT_EQ(*array_form, ContentBlock(ToolUseBlock{"t", "n", json{{"x", 1}}}));
}

TEST(MessageContentRead, WrittenContentReadsBackUnchanged) {
    CanonicalMessage m = minimal();
    m.message.model = "m";
    // Mixes set and unset counts, so the gaps must survive the trip as unset rather than turn into
    // zeros.
    m.message.usage = TokenUsage{1, std::nullopt, 3, std::nullopt};
    m.message.content = std::vector<ContentBlock>{TextBlock{"a\n\"b\""}, ToolUseBlock{"t", "n", json{{"k", {1, 2}}}},
                                                  ToolResultBlock{"t", "r", false}, ThinkingBlock{"th"}};
    // Had line() failed, its empty string would make json::parse throw and end the test. Only the
    // "message" member is read back; the outer fields are not part of this check.
    const json written = json::parse(line(m));
    const auto read = read_message_content(written["message"]);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, m.message);
}

// The smallest type meant to satisfy the concept: a const to_canonical() returning a Conversion.
// Nothing calls it.
struct Record {
    converter::Conversion to_canonical() const { return std::nullopt; }
};
// Checked while compiling, so a change to the concept that rejects Record, or lets int through,
// breaks the build rather than a test run.
static_assert(converter::ToCanonical<Record>);
static_assert(!converter::ToCanonical<int>);

}  // namespace
}  // namespace tessaroke::providers::canonical
