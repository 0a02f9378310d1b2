/*
 * Checks how one line of a Claude transcript is parsed into a ClaudeEntry, and which lines are
 * refused with what error text. parse_claude_entry returns either an entry or an error, so the
 * tests assert has_value() before they touch either side. The last test passes parsed entries on
 * to named_agent_id, which picks a sub-agent's id out of the tool result.
 */
#include "providers/claude/types.h"

#include <gtest/gtest.h>

namespace tessaroke::providers::claude::types {
namespace {

TEST(ClaudeEntry, ReadsLinesAsWrittenAndNothingMore) {
    const auto summary = parse_claude_entry(R"({"type":"summary","summary":"Fix the build","leafUuid":"x"})");
    ASSERT_TRUE(summary.has_value()) << summary.error();
    // Comparing the whole struct also proves that nothing else was filled in: the unknown leafUuid
    // leaves no trace, and a stray value in another field would fail here.
    EXPECT_EQ(*summary, (ClaudeEntry{.type = ClaudeEntryType::Summary, .summary = "Fix the build"}));

    const auto user = parse_claude_entry(
        R"({"type":"user","parentUuid":null,"message":null,"uuid":" u ","isSidechain":true,"toolUseResult":null,)"
        R"("snapshot":{"b":1,"a":[null]},"unknown":{"deep":[1,2]}})");
    ASSERT_TRUE(user.has_value()) << user.error();
    EXPECT_EQ(user->type, ClaudeEntryType::User);
    EXPECT_EQ(user->parent_uuid, std::nullopt);
    EXPECT_EQ(user->message, std::nullopt);
    EXPECT_EQ(user->tool_use_result, std::nullopt);
    EXPECT_EQ(user->uuid, " u ");  // never trimmed
    EXPECT_EQ(user->is_sidechain, true);
    // A null inside the snapshot is kept, unlike a null field of the entry itself, which reads as
    // absent. Objects compare by content, so the swapped order of a and b does not matter.
    EXPECT_EQ(user->snapshot, nlohmann::json::parse(R"({"a":[null],"b":1})"));

    // Conversion, not reading, refuses a line without its identifiers.
    const auto bare = parse_claude_entry(R"({"type":"assistant"})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->uuid, std::nullopt);
    EXPECT_EQ(bare->timestamp, std::nullopt);
    EXPECT_EQ(bare->session_id, std::nullopt);

    // The two forms transcripts never use but the reader takes.
    const auto tagged = parse_claude_entry(R"({"type":{"meta":null}})");
    ASSERT_TRUE(tagged.has_value()) << tagged.error();
    EXPECT_EQ(tagged->type, ClaudeEntryType::Meta);
    // In the array form position decides the field, and all 18 places must be filled: counting
    // from 0, place 2 is the type, 4 the cwd and 8 the sidechain flag. Three elements are refused
    // in the next test.
    const auto array = parse_claude_entry(
        R"(["u1","t1","file-history-snapshot",null,"/w",null,null,null,false,null,{"role":"user"},null,null,null,null,null,null,null])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->type, ClaudeEntryType::FileHistorySnapshot);
    EXPECT_EQ(array->cwd, "/w");
    EXPECT_EQ(array->is_sidechain, false);
}

// Where a case gives an error, the text must match in full, so rewording a parser message breaks
// this test.
TEST(ClaudeEntry, RefusesWhatIsNotOneWellTypedRecord) {
    const struct {
        const char* line;
        const char* error;  // nullptr: any error text
    } cases[] = {
        {R"({"type":"User"})", "unknown variant `User`, expected one of `user`, `assistant`, `meta`, `system`, "
                               "`file-history-snapshot`, `summary`"},
        {R"({"type":"progress"})", nullptr},
        {R"({"uuid":"u"})", "missing field `type`"},
        {R"({"type":null})", "invalid type: null, expected variant identifier"},
        {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"type":{"user":1}})", "invalid type: integer `1`, expected unit variant"},
        {R"({"type":"user","uuid":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"user","isSidechain":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"type":"user","cwd":["/w"]})", "invalid type: sequence, expected a string"},
        {R"({"type":"user"} {"type":"user"})", nullptr},
        {R"("user")", "invalid type: string \"user\", expected struct ClaudeEntry"},
        {R"(["u1","t1","user"])", "invalid length 3, expected struct ClaudeEntry with 18 elements"},
        {R"({"type":"user")", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto entry = parse_claude_entry(c.line);
        ASSERT_FALSE(entry.has_value()) << c.line;
        if (c.error != nullptr) {
            EXPECT_EQ(entry.error(), c.error) << c.line;
        } else {
            EXPECT_FALSE(entry.error().empty()) << c.line;
        }
    }
}

TEST(ClaudeEntry, OnlyATextAgentIdInAnObjectNamesASideTranscript) {
    const struct {
        const char* tool_use_result;
        std::optional<std::string> agent;
    } cases[] = {
        {R"({"agentId":"a1b2","status":"completed"})", "a1b2"},
        {R"({"agentId":"../x"})", "../x"},  // named; the converter refuses it as a file name
        {R"({"agentId":42})", std::nullopt},
        {R"({"agentId":null})", std::nullopt},
        {R"({"status":"completed"})", std::nullopt},
        {R"([{"agentId":"a1"}])", std::nullopt},
        {R"("agentId")", std::nullopt},
    };
    for (const auto& c : cases) {
        // The case text is spliced in as raw JSON, so a string case must carry its own quotes.
        const auto entry = parse_claude_entry(std::string(R"({"type":"user","toolUseResult":)") + c.tool_use_result + "}");
        // Every shape of toolUseResult has to parse. An absent agent below is thus the answer of
        // named_agent_id, not a refused line: the number 42 gives no id rather than the text "42".
        ASSERT_TRUE(entry.has_value()) << c.tool_use_result;
        EXPECT_EQ(named_agent_id(*entry), c.agent) << c.tool_use_result;
    }
}

}  // namespace
}  // namespace tessaroke::providers::claude::types
