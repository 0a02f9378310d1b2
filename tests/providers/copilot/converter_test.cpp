/*
 * Feeds single Copilot event lines through parser::parse_event, turns the events into messages
 * with the converter and checks what comes out, as canonical::to_line text or field by field. A
 * table of hand-written rows holds one event and its exact lines each, with the common opening cut
 * down to a tag that head() fills in. Compaction, shutdown totals and a missing working folder
 * have tests of their own: they need an event changed halfway, a flag about earlier messages, or
 * an envelope that the table's fixed one cannot express.
 */
#include "providers/copilot/converter.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace tessaroke::providers::copilot {
namespace {

// One row of kCases. Rows are filled by position, so a new field belongs at the end with a
// default, or every row has to change. The name serves only to tell in a failure message which row
// was running.
struct Case {
    const char* name;
    const char* event;     // one event line
    // Each line opens with a tag in place of its envelope: the canonical type, a dot and the uuid
    // between two '@', as in "@user.e6_result@". An event that gives two messages has two tagged
    // lines joined by "\n", in the order the converter must return them.
    const char* expected;  // its canonical lines (one a line), or the error text
    // When true, the conversion must fail, and `expected` is the whole error text, with no tag in
    // it. Rows that leave the field out expect lines.
    bool refused = false;
};

// The envelope every expected line starts with, for event id `id` at 10:00:00.
std::string head(const std::string& uuid, const std::string& type) {
    // The time, session and folder are constants, so they must agree with the rows' timestamps and
    // with the arguments the tests pass to the converter. The text stops after the cwd value, with
    // no comma and no closing brace: whatever follows has to begin with "," and close the object
    // itself.
    return R"({"uuid":")" + uuid + R"(","timestamp":"2026-06-30T10:00:00.000Z","type":")" + type +
           R"(","sessionId":"s1","provider":"github-copilot","cwd":"/w/app")";
}

// The text is compared byte for byte, so member order counts: provider metadata comes sorted by
// name, and so does an object result turned into text, {"b":1,"a":2} becoming {"a":2,"b":1}. The
// rows also settle which source wins. A toolCallId that is no text gives the event id even when
// callId is there, a null content beats text, and an exit code other than 0 marks an error
// although success is true. A row whose text holds )" needs a raw-string delimiter such as j, as
// "(no output)" does, or the literal would end there.
const Case kCases[] = {
    {"user text", R"({"type":"user.message","id":"e2","timestamp":"2026-06-30T10:00:00.000Z","parentId":"e1","data":{"content":"rename the file"}})",
     R"(@user.e2@,"userType":"external","message":{"role":"user","content":"rename the file"},"providerMetadata":{"copilot_type":"user"}})"},
    {"user without text", R"({"type":"user.message","id":"e2","timestamp":"2026-06-30T10:00:00.000Z","data":{"content":7}})",
     R"(@user.e2@,"userType":"external","message":{"role":"user","content":""},"providerMetadata":{"copilot_type":"user"}})"},
    {"assistant: content null wins over text", R"({"type":"assistant.message","id":"e4","timestamp":"2026-06-30T10:00:00.000Z","data":{"content":null,"text":"hi","intentionSummary":""}})",
     R"(@assistant.e4@,"userType":"external","message":{"role":"assistant","content":""},"providerMetadata":{"copilot_type":"copilot","has_intention":true}})"},
    {"tool start with JSON arguments", R"({"type":"tool.execution_start","id":"e5","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":"c1","toolName":"bash","arguments":"{\"command\":\"ls\"}"}})",
     R"(@assistant.c1@,"userType":"external","message":{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"bash","input":{"command":"ls"}}]},"providerMetadata":{"copilot_type":"tool_call_requested","has_intention":false,"has_tool_title":false}})"},
    {"tool start: text arguments, callId and name", R"({"type":"tool.execution_start","id":"e5","timestamp":"2026-06-30T10:00:00.000Z","data":{"callId":"c2","name":"view","arguments":"ls -la","toolTitle":"t"}})",
     R"(@assistant.c2@,"userType":"external","message":{"role":"assistant","content":[{"type":"tool_use","id":"c2","name":"view","input":"ls -la"}]},"providerMetadata":{"copilot_type":"tool_call_requested","has_intention":false,"has_tool_title":true}})"},
    {"tool start: a non-text toolCallId gives the event id", R"({"type":"tool.execution_start","id":"e5","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":7,"callId":"c2","toolName":"x"}})",
     R"(@assistant.e5@,"userType":"external","message":{"role":"assistant","content":[{"type":"tool_use","id":"e5","name":"x","input":null}]},"providerMetadata":{"copilot_type":"tool_call_requested","has_intention":false,"has_tool_title":false}})"},
    {"tool result text", R"({"type":"tool.execution_complete","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":"c1","success":true,"result":"ok"}})",
     R"(@user.e6_result@,"parentUuid":"c1","userType":"external","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok","is_error":false}]},"providerMetadata":{"copilot_type":"tool_result"}})"},
    {"tool result object content", R"({"type":"tool.execution_complete","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":"c1","result":{"content":{"b":1,"a":2}}}})",
     R"(@user.e6_result@,"parentUuid":"c1","userType":"external","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"{\"a\":2,\"b\":1}","is_error":false}]},"providerMetadata":{"copilot_type":"tool_result"}})"},
    // A failed tool usually has no result, only its error: the result says so instead of vanishing.
    {"failed tool with only an error", R"({"type":"tool.execution_complete","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":"c1","success":false,"error":{"message":"exit code 1","code":"failure"}}})",
     R"(@user.e6_result@,"parentUuid":"c1","userType":"external","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"exit code 1","is_error":true}]},"providerMetadata":{"copilot_type":"tool_result"}})"},
    {"failed tool with result content", R"({"type":"tool.execution_complete","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":"c1","success":false,"result":{"content":"boom"},"error":{"message":"x"}}})",
     R"(@user.e6_result@,"parentUuid":"c1","userType":"external","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"boom","is_error":true}]},"providerMetadata":{"copilot_type":"tool_result"}})"},
    // The tool reports a shell command that failed as a success; its exit code tells.
    {"shell command that exited with 1", R"({"type":"tool.execution_complete","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":"c1","success":true,"result":{"content":"npm ERR!"},"shellExecution":{"exitCode":1}}})",
     R"(@user.e6_result@,"parentUuid":"c1","userType":"external","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"npm ERR!","is_error":true}]},"providerMetadata":{"copilot_type":"tool_result"}})"},
    {"shell command whose exit code is a text", R"({"type":"tool.execution_complete","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":"c1","success":true,"result":"x","shellExecution":{"exitCode":"2"}}})",
     R"(@user.e6_result@,"parentUuid":"c1","userType":"external","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"x","is_error":true}]},"providerMetadata":{"copilot_type":"tool_result"}})"},
    {"shell command that exited with 0", R"({"type":"tool.execution_complete","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":"c1","success":true,"result":"ok","shellExecution":{"exitCode":0}}})",
     R"(@user.e6_result@,"parentUuid":"c1","userType":"external","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok","is_error":false}]},"providerMetadata":{"copilot_type":"tool_result"}})"},
    // A reply the model could not give is an error the viewer shows, with its reason.
    {"failed reply", R"({"type":"session.error","id":"e12","timestamp":"2026-06-30T10:00:00.000Z","data":{"errorType":"model","message":"Failed to get response from the AI model; retried 5 times","statusCode":503,"originatingMessageId":"m1"}})",
     R"(@meta.e12@,"userType":"external","message":{"role":"assistant","content":"Failed to get response from the AI model; retried 5 times"},"providerMetadata":{"copilot_type":"session.error","error":{"errorType":"model","message":"Failed to get response from the AI model; retried 5 times","originatingMessageId":"m1","statusCode":503}},"isMeta":true})"},
    {"failed reply without a message", R"({"type":"session.error","id":"e12","timestamp":"2026-06-30T10:00:00.000Z","data":{"errorType":"rate_limit"}})",
     R"(@meta.e12@,"userType":"external","message":{"role":"assistant","content":"rate_limit"},"providerMetadata":{"copilot_type":"session.error","error":{"errorType":"rate_limit","message":"rate_limit"}},"isMeta":true})"},
    {"completion without result text", R"({"type":"tool.execution_complete","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":{"toolCallId":"c1","success":true,"result":""}})",
     R"j(@user.e6_result@,"parentUuid":"c1","userType":"external","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"(no output)","is_error":false}]},"providerMetadata":{"copilot_type":"tool_result"}})j"},
    {"result without call id is refused", R"({"type":"tool.execution_complete","id":"","timestamp":"2026-06-30T10:00:00.000Z","data":{"result":"ok"}})",
     "Tool result missing required fields: call_id='', result_content length=2", true},
    // The reasoning is a line of its own before the reply, which keeps its usage: hiding the
    // reasoning never hides the answer.
    {"assistant with reasoning, model and output", R"({"type":"assistant.message","id":"e4","timestamp":"2026-06-30T10:00:00.000Z","data":{"messageId":"m1","content":"Done.","model":"gpt-5","reasoningText":"Check first.","outputTokens":42}})",
     R"(@assistant.e4_thinking@,"userType":"external","message":{"role":"assistant","content":[{"type":"thinking","thinking":"Check first."}],"model":"gpt-5"},"providerMetadata":{"copilot_type":"reasoning"}})" "\n"
     R"(@assistant.e4@,"userType":"external","message":{"role":"assistant","content":"Done.","model":"gpt-5","usage":{"output_tokens":42}},"providerMetadata":{"copilot_type":"copilot","has_intention":false}})"},
    {"assistant with reasoning only", R"({"type":"assistant.message","id":"e4","timestamp":"2026-06-30T10:00:00.000Z","data":{"content":"","reasoningText":"Think.","outputTokens":-3}})",
     R"(@assistant.e4@,"userType":"external","message":{"role":"assistant","content":[{"type":"thinking","thinking":"Think."}]},"providerMetadata":{"copilot_type":"copilot","has_intention":false}})"},
    {"failed compaction changes nothing", R"({"type":"session.compaction_complete","id":"e7","timestamp":"2026-06-30T10:00:00.000Z","data":{"success":false,"error":"too small"}})",
     R"(@meta.e7@,"userType":"external","message":{"role":"meta","content":"Compaction failed"},"providerMetadata":{"copilot_type":"session.compaction_complete","error":"too small","success":false},"isMeta":true})"},
    {"info with its type", R"({"type":"session.info","id":"e8","timestamp":"2026-06-30T10:00:00.000Z","data":{"message":"Forked","infoType":"fork"}})",
     R"(@meta.e8@,"userType":"external","message":{"role":"meta","content":"Forked"},"providerMetadata":{"copilot_type":"info","infoType":"fork"},"isMeta":true})"},
    {"abort without reason", R"({"type":"abort","id":"e9","timestamp":"2026-06-30T10:00:00.000Z","data":{}})",
     R"(@meta.e9@,"userType":"external","message":{"role":"meta","content":"Session aborted: unknown"},"providerMetadata":{"copilot_type":"abort","reason":"unknown"},"isMeta":true})"},
    // Turns and model changes are known: their data stays beside the kind.
    {"turn start", R"({"type":"assistant.turn_start","id":"e3","timestamp":"2026-06-30T10:00:00.000Z","data":{"turnId":"0"}})",
     R"(@meta.e3@,"userType":"external","message":{"role":"meta","content":""},"providerMetadata":{"copilot_type":"assistant.turn_start","turnId":"0"},"isMeta":true})"},
    {"turn end", R"({"type":"assistant.turn_end","id":"e5","timestamp":"2026-06-30T10:00:00.000Z","data":{"turnId":"0"}})",
     R"(@meta.e5@,"userType":"external","message":{"role":"meta","content":""},"providerMetadata":{"copilot_type":"assistant.turn_end","turnId":"0"},"isMeta":true})"},
    {"model change", R"({"type":"session.model_change","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":{"previousModel":"gpt-5","newModel":"claude-sonnet-4.5"}})",
     R"(@meta.e6@,"userType":"external","message":{"role":"meta","content":"Model changed to claude-sonnet-4.5"},"providerMetadata":{"copilot_type":"session.model_change","newModel":"claude-sonnet-4.5","previousModel":"gpt-5"},"isMeta":true})"},
    {"model change without a new model", R"({"type":"session.model_change","id":"e6","timestamp":"2026-06-30T10:00:00.000Z","data":null})",
     R"(@meta.e6@,"userType":"external","message":{"role":"meta","content":""},"providerMetadata":{"copilot_type":"session.model_change"},"isMeta":true})"},
    {"unknown kind", R"({"type":"session.end","id":"e10","timestamp":"2026-06-30T10:00:00.000Z","data":{"text":"bye"}})",
     R"(@meta.e10@,"userType":"external","message":{"role":"assistant","content":"bye"},"providerMetadata":{"copilot_type":"session.end","warning":"unknown_type"},"isMeta":true})"},
    {"sub-agent work is a side chain", R"({"type":"user.message","id":"e11","timestamp":"2026-06-30T10:00:00.000Z","agentId":"a1","data":{"content":"sub"}})",
     R"(@user.e11@,"isSidechain":true,"userType":"external","message":{"role":"user","content":"sub"},"providerMetadata":{"copilot_type":"user"}})"},
    {"session start", R"({"type":"session.start","id":"e1","timestamp":"2026-06-30T10:00:00.000Z","parentId":"e0","data":{"sessionId":"s1","version":1}})",
     R"(@meta.e1@,"parentUuid":"e0","message":{"role":"meta","content":"Session started"},"providerMetadata":{"sessionId":"s1","version":1},"isMeta":true})"},
};

// Runs each row through the parser and the converter, then expands the row's tags and compares the
// two lists of lines. A failed ASSERT leaves the whole test, so the rows after it are not tried in
// that run, while a failed EXPECT lets the loop go on.
TEST(CopilotConverter, EachEventKindGivesItsLine) {
    for (const auto& c : kCases) {
        // All rows share the same check lines, so without the name a failure would not tell which
        // event caused it.
        SCOPED_TRACE(c.name);
        auto event = parser::parse_event(c.event);
        // Has to stop here on a failure, because the next step dereferences the event. The
        // parser's error is printed with it.
        ASSERT_TRUE(event.has_value()) << event.error();
        // "s1" and "/w/app" are the values head() writes. Changing them on one side only would
        // break every row that expects lines.
        auto converted = converter::convert_event_to_canonical(*event, "s1", std::string("/w/app"));
        // Refused rows are finished in this branch. Their expected text is an error without '@',
        // so the tag expansion further down must not see it.
        if (c.refused) {
            ASSERT_FALSE(converted.has_value());
            // The refused row has neither a call id nor an event id, hence call_id='' in the text,
            // and the length of 2 is that of its result "ok".
            EXPECT_EQ(converted.error(), c.expected);
            continue;
        }
        ASSERT_TRUE(converted.has_value()) << converted.error();
        std::vector<std::string> expected;
        // Goes line by line because each line has its own tag: the reply with reasoning expects
        // "@assistant.e4_thinking@" first and "@assistant.e4@" second.
        for (const auto line : tessaroke::common::split_lines(c.expected)) {
            std::string text(line);
            // The tag opens the line, so the first '@' is its start, and an '@' in later message
            // text would be left alone.
            const std::size_t open = text.find('@');
            // The search begins one past the opening '@', or it would find that same character
            // again.
            const std::size_t close = text.find('@', open + 1);
            const std::string tag = text.substr(open + 1, close - open - 1);
            // Splits at the first dot, so a uuid may contain dots but a type may not.
            const std::size_t dot = tag.find('.');
            // For "@user.e2@", open is 0 and close is 8, the tag is "user.e2" and the dot is at 4.
            // That gives head("e2", "user"), and the 9 characters from '@' to '@' are replaced.
            // Note the swap: the tag has the type first, head() takes the uuid first.
            text.replace(open, close - open + 1, head(tag.substr(dot + 1), tag.substr(0, dot)));
            expected.push_back(std::move(text));
        }
        // Keeps the messages in the order the converter returned them, so that order is part of
        // what is tested.
        std::vector<std::string> got;
        for (const auto& message : *converted) {
            got.push_back(canonical::to_line(message).value());
        }
        // Comparing whole lists also catches a message too many, one too few, or the reasoning
        // placed after its reply.
        EXPECT_EQ(got, expected);
    }
}

// A successful compaction gives two messages from one event: a meta boundary and the summary as a
// user message. The table's failed compaction gives a single meta line instead.
TEST(CopilotConverter, CompactionIsABoundaryAndItsSummary) {
    // The null checkpointPath is there on purpose: the expected metadata has the checkpoint number
    // and both token counts, but no member for the path.
    auto event = parser::parse_event(
        R"({"type":"session.compaction_complete","id":"e8","timestamp":"2026-06-30T10:00:00.000Z","data":{"success":true,"summaryContent":"So far: tests fixed.","preCompactionTokens":152000,"postCompactionTokens":9000,"checkpointNumber":3,"checkpointPath":null}})");
    ASSERT_TRUE(event.has_value());
    auto converted = converter::convert_event_to_canonical(*event, "s1", std::string("/w/app"));
    ASSERT_TRUE(converted.has_value());
    // The count must hold before elements 0 and 1 are read below.
    ASSERT_EQ(converted->size(), 2u);
    // The boundary keeps the event's own id. Its type is meta while its role is system, and the
    // counts sit one level down under "compaction", with preCompactionTokens 152000 written as
    // preTokens.
    EXPECT_EQ(canonical::to_line((*converted)[0]).value(),
              head("e8", "meta") +
                  R"(,"userType":"external","message":{"role":"system","content":"Conversation compacted"},"providerMetadata":{"compaction":{"checkpointNumber":3,"copilot_type":"session.compaction_complete","postTokens":9000,"preTokens":152000}},"isMeta":true})");
    // The second message cannot reuse the event id, so it takes "e8_summary" and names "e8" as its
    // parent, which ties it to the boundary. It carries isCompactSummary and no isMeta.
    EXPECT_EQ(canonical::to_line((*converted)[1]).value(),
              head("e8_summary", "user") +
                  R"(,"parentUuid":"e8","userType":"external","message":{"role":"user","content":"So far: tests fixed."},"providerMetadata":{"copilot_type":"compaction_summary","isCompactSummary":true}})");

    // Without a summary the boundary stands alone.
    event->data.erase("summaryContent");
    // The same event is converted again after the erase, so the summary text is the only relevant
    // difference from the run above. Only the number of messages is checked, which is why the
    // folder can be left out.
    EXPECT_EQ(converter::convert_event_to_canonical(*event, "s1", std::nullopt).value().size(), 1u);
}

// Adds up the usage of all models in a shutdown event and checks when output tokens are part of
// it. If the segment's messages already carried output counts, the total leaves output empty, so
// that it is not counted twice.
TEST(CopilotConverter, ShutdownTotalsCountWhatTheMessagesDidNot) {
    // Model "c" has no usage and adds nothing. Model "d" has no outputTokens and more cache reads
    // than input, which tests a missing count and a difference below zero.
    auto event = parser::parse_event(
        R"({"type":"session.shutdown","id":"e11","timestamp":"2026-06-30T10:05:00.000Z","data":{"shutdownType":"routine","modelMetrics":{"a":{"usage":{"inputTokens":150000,"outputTokens":1848,"cacheReadTokens":120000,"cacheWriteTokens":5}},"b":{"usage":{"inputTokens":36809,"outputTokens":1000,"cacheReadTokens":31738}},"c":{"requests":{"count":1}},"d":{"usage":{"inputTokens":10,"cacheReadTokens":40}}}}})");
    ASSERT_TRUE(event.has_value());
    // Hides the outer Case inside this test. The flag says whether earlier messages of the segment
    // had output counts.
    struct Case {
        bool segment_has_output;
        canonical::TokenUsage usage;
    };
    // Fresh input is 150000 - 120000 - 5 = 29995 for "a", 36809 - 31738 = 5071 for "b" and 0 for
    // "d", since 10 - 40 is held at zero: 35066 in all. Cache reads are 120000 + 31738 + 40 =
    // 151778, cache writes 5, and output 1848 + 1000 = 2848. The values stand in the order input,
    // output, cache writes, cache reads.
    const Case cases[] = {
        // The tool's input holds its cache reads and writes: only the rest is input read afresh
        // (none for a model that reports more cache reads than input).
        {true, {35066, std::nullopt, 5, 151778}},
        {false, {35066, 2848, 5, 151778}},  // an older log whose messages carry no counts
    };
    for (const auto& c : cases) {
        // Both runs use the same event, so the flag alone decides whether output is filled in.
        const auto message = converter::convert_shutdown_message(*event, "s1", std::nullopt, {c.segment_has_output});
        EXPECT_EQ(message.type, canonical::MessageType::Meta);
        EXPECT_EQ(message.is_meta, true);
        // The analytics keep a line for its text: a line without one would lose its usage.
        EXPECT_EQ(std::get<std::string>(message.message.content), "Session ended");
        // An output of std::nullopt is not the same as 0 here: the first case requires the count
        // to be absent.
        EXPECT_EQ(message.message.usage, c.usage);
        EXPECT_EQ(message.provider_metadata->at("shutdownType"), "routine");
    }
    // Metrics given as a list instead of an object are no error, they just count for nothing.
    auto bare = parser::parse_event(R"({"type":"session.shutdown","id":"e","timestamp":"t","data":{"modelMetrics":[]}})");
    ASSERT_TRUE(bare.has_value());
    // Usage must be absent altogether, not present with zeros.
    EXPECT_FALSE(converter::convert_shutdown_message(*bare, "s1", std::nullopt, {}).message.usage.has_value());
}

// Without a folder the cwd member is dropped, not written as null or as an empty text. The table
// cannot test this because head() always writes a cwd.
TEST(CopilotConverter, NoWorkingFolderLeavesCwdOut) {
    auto event = parser::parse_event(R"({"type":"abort","id":"e9","timestamp":"t","data":{"reason":"user_abort"}})");
    ASSERT_TRUE(event.has_value());
    const auto line = canonical::to_line(converter::convert_abort_message(*event, "s1", std::nullopt)).value();
    // Searches the whole line, which works because nothing in this event's own text contains
    // "cwd".
    EXPECT_EQ(line.find("cwd"), std::string::npos);
    // The given reason ends up in the text. The table's abort row has the other branch, where a
    // missing reason becomes "unknown".
    EXPECT_NE(line.find(R"("content":"Session aborted: user_abort")"), std::string::npos);
}

}  // namespace
}  // namespace tessaroke::providers::copilot
