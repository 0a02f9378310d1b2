/*
 * Checks how rollout lines of Codex become canonical messages: their ids, content, error flags and
 * token usage. A test parses JSON text with read() and converts it either on its own or with a
 * FileContext that is passed along from line to line. A conversion can fail with an error, succeed
 * without a message, or give a message, which is why most checks test two levels before they look
 * inside. Where a context is shared, the order of the calls is part of the test, because the
 * context remembers timestamps, token totals and command reports.
 */
#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "providers/canonical/message.h"
#include "providers/codex/converter.h"

namespace tessaroke::providers::codex::converter {
namespace {

using canonical::CanonicalMessage;

// A line that does not parse fails the test without stopping it, and the caller goes on with an
// empty CodexMessage. error() is evaluated only when the expectation fails, so it is not called on
// a parsed message.
CodexMessage read(std::string_view line) {
    auto message = parse_codex_message(line);
    EXPECT_TRUE(message.has_value()) << line << ": " << message.error();
    return message.value_or(CodexMessage{});
}

// The fallback text is not JSON, so a caller that parses the result gets an exception rather than
// a wrong match.
std::string line_of(const CanonicalMessage& message) { return canonical::to_line(message).value_or("unwritable"); }

TEST(CodexUuid, HashesTimestampAndSessionAsPublished) {
    // The literal pins the hash itself. Comparing computed ids with each other would not notice a
    // changed formula, although it would change the id of lines converted before.
    EXPECT_EQ(line_uuid("2025-01-01T00:00:00.000Z", "unknown"), "6916d8c0-3564-0d3d-6916-d8c035640d3d");
    // Repeats of one instant in one session, and the same instant in another session, differ.
    const std::string first = line_uuid("2025-01-01T00:00:00.000Z", "s");
    EXPECT_NE(first, line_uuid("2025-01-01T00:00:00.000Z", "s", 1));
    EXPECT_NE(line_uuid("2025-01-01T00:00:00.000Z", "s", 1), line_uuid("2025-01-01T00:00:00.000Z", "s", 2));
    EXPECT_NE(first, line_uuid("2025-01-01T00:00:00.000Z", "t"));
}

TEST(CodexConversion, LinesOnTheirOwnUseTheirOwnSessionId) {
    // The line has two timestamps, and the payload's is the unusable "t", so the uuid expected
    // below shows that the outer one is hashed.
    const auto meta = read(R"({"timestamp":"2025-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":"s1","timestamp":"t","cwd":"/w/p","originator":"o","cli_version":"1.0","git":{"branch":"dev"}}})");
    const auto converted = meta.to_canonical();
    // The first test is for an error, the second for a line that was skipped; both must hold
    // before the double dereference below.
    ASSERT_TRUE(converted && *converted);
    const auto& m = **converted;
    EXPECT_EQ(m.session_id, "s1");
    EXPECT_EQ(m.uuid, line_uuid("2025-01-01T00:00:00.000Z", "s1"));
    EXPECT_EQ(m.cwd, "/w/p");
    EXPECT_EQ(m.git_branch, "dev");
    EXPECT_EQ(m.version, "1.0");
    EXPECT_EQ(m.type, canonical::MessageType::Meta);
    // A session_meta payload has no text of its own, so its content is this fixed sentence.
    EXPECT_EQ(m.message.content, canonical::ContentValue(std::string("Session started")));

    // A response item carries no session id. Without a context it falls back to "unknown", and its
    // uuid is therefore the same literal as in the hash test above.
    const auto item = read(R"({"timestamp":"2025-01-01T00:00:00.000Z","type":"response_item","payload":{"type":"message","role":"user","content":"x"}})");
    const auto other = item.to_canonical();
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->session_id, "unknown");
    EXPECT_EQ((*other)->uuid, "6916d8c0-3564-0d3d-6916-d8c035640d3d");
}

// Each case: one payload of a "response_item" line and the canonical line's content and type
// (or the conversion's error).
TEST(CodexConversion, ResponseItems) {
    // The cases show where a result's failure is read from. A code counts in the lines before
    // "Output:", so "Exit code: 1\nOutput:\n1 failing" is an error, while "Process exited with
    // code 1" with no "Output:" line is not. In a JSON wrapper both 1 and the string "127" count
    // as failures. The wrapper whose output is empty stays as it is, yet is still marked as an
    // error.
    const struct {
        const char* payload;
        const char* content;  // the canonical "message" content as JSON, or the error text
        // The "type" of the canonical line. Failing cases put "" here because it is not compared
        // for them.
        const char* type = "assistant";
        // Set when the conversion has to end in an error; `content` is then compared with the
        // error text and not parsed as JSON.
        bool fails = false;
    } cases[] = {
        {R"({"type":"message","role":"system","content":"hi"})", R"("hi")"},
        {R"({"type":"message","role":"user","content":[{"text":"a"},{"type":"x"},{"text":"b"}]})", R"("a\nb")", "user"},
        {R"({"type":"message","role":"user","content":{}})", R"("")", "user"},
        {R"({"type":"message","role":7})", "Missing role in message", "", true},
        {R"({"type":"reasoning"})", R"("")"},
        {R"({"type":"reasoning","summary":[{"text":"s1"},{"text":"s2"}]})", R"([{"type":"thinking","thinking":"s1\ns2"}])"},
        {R"({"type":"reasoning","summary":[],"encrypted_content":"gAAAAB"})", R"("")"},
        {R"({"type":"function_call","name":"shell","arguments":"{\"x\":1}","call_id":"c1"})",
         R"([{"type":"tool_use","id":"c1","name":"shell","input":{"x":1}}])"},
        {R"({"type":"function_call","name":"shell","arguments":"not json","call_id":"c1"})",
         R"([{"type":"tool_use","id":"c1","name":"shell","input":null}])"},
        {R"({"type":"function_call","name":"shell","arguments":{"y":2},"call_id":"c1"})",
         R"([{"type":"tool_use","id":"c1","name":"shell","input":{"y":2}}])"},
        {R"({"type":"function_call","arguments":"{}"})", "Missing function name", "", true},
        {R"({"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch","call_id":"c3"})",
         R"([{"type":"tool_use","id":"c3","name":"apply_patch","input":"*** Begin Patch"}])"},
        {R"({"type":"function_call_output","call_id":"c1","output":"done"})",
         R"([{"type":"tool_result","tool_use_id":"c1","content":"done","is_error":false}])", "user"},
        {R"({"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"p1"},{"type":"input_image","image_url":"data:"},{"type":"input_text","text":"p2"}]})",
         R"([{"type":"tool_result","tool_use_id":"c2","content":"p1\n[Image]\np2","is_error":false}])", "user"},
        {R"({"type":"function_call_output","call_id":"c2","output":[{"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="}]})",
         R"([{"type":"tool_result","tool_use_id":"c2","content":"[Image: image/png, 0.0 KB]","is_error":false}])", "user"},
        // The JSON wrapper of a result is unwrapped unless that leaves nothing; other JSON stays.
        {R"({"type":"custom_tool_call_output","call_id":"c3","output":"{\"output\":\"Success.\",\"metadata\":{\"exit_code\":0}}"})",
         R"([{"type":"tool_result","tool_use_id":"c3","content":"Success.","is_error":false}])", "user"},
        // A command that exited with another code than 0, or a result that did not succeed, failed.
        {R"({"type":"function_call_output","call_id":"c4","output":"{\"output\":\"\",\"metadata\":{\"exit_code\":1}}"})",
         R"([{"type":"tool_result","tool_use_id":"c4","content":"{\"output\":\"\",\"metadata\":{\"exit_code\":1}}","is_error":true}])", "user"},
        {R"({"type":"function_call_output","call_id":"c4","output":"{\"output\":\"error: no such file\",\"metadata\":{\"exit_code\":1}}"})",
         R"([{"type":"tool_result","tool_use_id":"c4","content":"error: no such file","is_error":true}])", "user"},
        {R"({"type":"function_call_output","call_id":"c4","output":"{\"output\":\"denied\",\"success\":false}"})",
         R"([{"type":"tool_result","tool_use_id":"c4","content":"denied","is_error":true}])", "user"},
        {R"({"type":"function_call_output","call_id":"c4","output":"{\"output\":\"denied\",\"metadata\":{\"success\":false}}"})",
         R"([{"type":"tool_result","tool_use_id":"c4","content":"denied","is_error":true}])", "user"},
        {R"({"type":"function_call_output","call_id":"c4","output":"x","success":false})",
         R"([{"type":"tool_result","tool_use_id":"c4","content":"x","is_error":true}])", "user"},
        {R"({"type":"function_call_output","call_id":"c4","output":"Exit code: 1\nOutput:\n1 failing"})",
         R"([{"type":"tool_result","tool_use_id":"c4","content":"Exit code: 1\nOutput:\n1 failing","is_error":true}])", "user"},
        {R"({"type":"function_call_output","call_id":"c4","output":"Exit code: 0\nOutput:\nok"})",
         R"([{"type":"tool_result","tool_use_id":"c4","content":"Exit code: 0\nOutput:\nok","is_error":false}])", "user"},
        {R"({"type":"function_call_output","call_id":"c4","output":"Exit code: soon\n"})",
         R"([{"type":"tool_result","tool_use_id":"c4","content":"Exit code: soon\n","is_error":false}])", "user"},
        // Today's header: the code is on a line of its own among Codex's lines before "Output:".
        {R"({"type":"function_call_output","call_id":"c6","output":"Chunk ID: 1a2b\nWall time: 0.4 seconds\nProcess exited with code 2\nOriginal token count: 12\nOutput:\nnot found"})",
         R"([{"type":"tool_result","tool_use_id":"c6","content":"Chunk ID: 1a2b\nWall time: 0.4 seconds\nProcess exited with code 2\nOriginal token count: 12\nOutput:\nnot found","is_error":true}])", "user"},
        {R"({"type":"function_call_output","call_id":"c6","output":"Chunk ID: 1a2b\r\nWall time: 0.1 seconds\r\nProcess exited with code 0\r\nOutput:\r\nok"})",
         R"([{"type":"tool_result","tool_use_id":"c6","content":"Chunk ID: 1a2b\r\nWall time: 0.1 seconds\r\nProcess exited with code 0\r\nOutput:\r\nok","is_error":false}])", "user"},
        // What the command printed itself never speaks for its result.
        {R"({"type":"function_call_output","call_id":"c6","output":"Process exited with code 0\nOutput:\nExit code: 1\nProcess exited with code 3"})",
         R"([{"type":"tool_result","tool_use_id":"c6","content":"Process exited with code 0\nOutput:\nExit code: 1\nProcess exited with code 3","is_error":false}])", "user"},
        {R"({"type":"function_call_output","call_id":"c6","output":"Process exited with code 1"})",
         R"([{"type":"tool_result","tool_use_id":"c6","content":"Process exited with code 1","is_error":false}])", "user"},
        {R"({"type":"function_call_output","call_id":"c4","output":"{\"output\":\"boom\",\"metadata\":{\"exit_code\":\"127\"}}"})",
         R"([{"type":"tool_result","tool_use_id":"c4","content":"boom","is_error":true}])", "user"},
        {R"({"type":"function_call_output","call_id":"c5","output":"{\"ok\":true}"})",
         R"([{"type":"tool_result","tool_use_id":"c5","content":"{\"ok\":true}","is_error":false}])", "user"},
        {R"({"type":"custom_tool_call_output","call_id":"c3","output":"Success."})",
         R"([{"type":"tool_result","tool_use_id":"c3","content":"Success.","is_error":false}])", "user"},
        {R"({"type":"function_call_output","call_id":"c1","output":""})",
         "Tool result missing required fields: call_id='c1', output length=0", "", true},
        {R"({"type":"function_call_output","call_id":"c1","output":5})",
         "Tool result missing required fields: call_id='c1', output length=0", "", true},
        {R"({"type":"something_new"})", R"("")"},
        // The tools Codex runs itself become calls named by their kind, their action the input.
        {R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"zstd streaming"}})",
         R"([{"type":"tool_use","id":"ws_1","name":"web_search","input":{"query":"zstd streaming"}}])"},
        {R"({"type":"local_shell_call","call_id":"c6","status":"completed","action":{"type":"exec","command":["ls","-a"]}})",
         R"([{"type":"tool_use","id":"c6","name":"local_shell","input":{"command":["ls","-a"]}}])"},
        {R"({"type":"image_generation_call","id":"ig_1","status":"completed","revised_prompt":"a cat","result":"iVBORw0KGgo="})",
         R"([{"type":"tool_use","id":"ig_1","name":"image_generation","input":{"prompt":"a cat"}}])"},
        {R"({"type":"web_search_call","status":"in_progress"})",
         R"([{"type":"tool_use","id":"6916d8c0-3564-0d3d-6916-d8c035640d3d","name":"web_search","input":{}}])"},
        // What the tool injects is kept as meta, its role beside it, never as a prompt or reply.
        {R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions instructions>ro</permissions instructions>"}]})",
         R"("<permissions instructions>ro</permissions instructions>")", "meta"},
        {R"({"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /src/shop\n\nUse pnpm."}]})",
         R"("# AGENTS.md instructions for /src/shop\n\nUse pnpm.")", "meta"},
        {R"({"type":"message","role":"user","content":[{"type":"input_text","text":"\n<user_instructions>be brief</user_instructions>\n"}]})",
         R"("\n<user_instructions>be brief</user_instructions>\n")", "meta"},
        // Only text wholly inside a context tag is the tool's; a prompt that quotes one is the user's.
        {R"({"type":"message","role":"user","content":"why does <environment_context> appear?"})",
         R"("why does <environment_context> appear?")", "user"},
        {R"({"type":"message","role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/jpeg;base64,/9j/4AAQ"}]})",
         R"("look\n[Image: image/jpeg, 0.0 KB]")", "user"},
    };
    for (const auto& c : cases) {
        // The fixed timestamp makes fallback ids predictable: the web_search_call without an id
        // gets the uuid of this instant in session "unknown", which its case spells out.
        const std::string line =
            std::string(R"({"timestamp":"2025-01-01T00:00:00.000Z","type":"response_item","payload":)") + c.payload + "}";
        // No context is passed, so a case cannot be affected by the ones before it, even where
        // they share a call id.
        const auto converted = read(line).to_canonical();
        if (c.fails) {
            // This stops the whole test when a payload converts against expectation, since there
            // would be no error to read on the next line.
            ASSERT_FALSE(converted.has_value()) << c.payload;
            EXPECT_EQ(converted.error(), c.content);
            continue;
        }
        ASSERT_TRUE(converted.has_value() && *converted) << c.payload << ": " << converted.error();
        // The message is written out and parsed again, so the case covers the JSON that reaches a
        // file and not just the fields in memory.
        const auto json = nlohmann::json::parse(line_of(**converted));
        // Both sides are parsed and dumped, which sorts object keys and drops spacing. The table
        // can thus write "type" first although the dump starts a tool_use block with "id".
        EXPECT_EQ(json.at("message").at("content").dump(), nlohmann::json::parse(c.content).dump()) << c.payload;
        EXPECT_EQ(json.at("type"), c.type) << c.payload;
    }
}

TEST(CodexConversion, InjectedContextKeepsItsRoleAndFolder) {
    // On the wire this is a user message, but its text lies wholly inside a context tag. The
    // folder expected below exists only within that text, so it has to be taken from the <cwd>
    // element.
    const auto converted = read(R"({"timestamp":"2025-01-01T00:00:00.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/src/shop</cwd>\n  <shell>zsh</shell>\n</environment_context>"}]}})").to_canonical();
    ASSERT_TRUE(converted && *converted);
    EXPECT_TRUE((*converted)->is_meta);
    // The canonical role differs from the one Codex wrote; the original "user" survives in the
    // metadata checked below.
    EXPECT_EQ((*converted)->message.role, "system");
    EXPECT_EQ((*converted)->cwd, "/src/shop");
    // dump() gives compact JSON with sorted keys, so comparing strings is stable. A key added to
    // the metadata fails this check.
    EXPECT_EQ((*converted)->provider_metadata->dump(),
              R"({"codex_type":"response_item","injected":true,"item_type":"message","role":"user"})");
}

TEST(CodexConversion, ToolIdsFallBackToTheLineUuid) {
    // Neither call_id nor arguments is given, which exercises both fallbacks at once.
    const auto call = read(R"({"timestamp":"2025-01-01T00:00:00.000Z","type":"response_item","payload":{"type":"function_call","name":"shell"}})");
    const auto converted = call.to_canonical();
    ASSERT_TRUE(converted && *converted);
    const auto& blocks = std::get<std::vector<canonical::ContentBlock>>((*converted)->message.content);
    // get and at throw on the wrong kind of content or an empty list, so a changed shape fails the
    // test instead of reading something else.
    EXPECT_EQ(std::get<canonical::ToolUseBlock>(blocks.at(0)).id, (*converted)->uuid);
    // Missing arguments become JSON null, just as arguments that do not parse do in the table
    // above.
    EXPECT_EQ(std::get<canonical::ToolUseBlock>(blocks.at(0)).input, nullptr);

    // This line is a second later than the call, so its uuid is another one. The fallback ids
    // therefore do not link a result to its call; they just keep the field filled.
    const auto output = read(R"({"timestamp":"2025-01-01T00:00:01.000Z","type":"response_item","payload":{"type":"function_call_output","output":"x"}})");
    const auto result = output.to_canonical();
    ASSERT_TRUE(result && *result);
    const auto& result_blocks = std::get<std::vector<canonical::ContentBlock>>((*result)->message.content);
    EXPECT_EQ(std::get<canonical::ToolResultBlock>(result_blocks.at(0)).tool_use_id, (*result)->uuid);
}

TEST(CodexConversion, EventsAndCompactions) {
    // Wraps a payload as an event_msg line with a fixed timestamp. The result is just parsed, so
    // the callers choose how to convert it.
    const auto event = [](const char* payload) {
        return read(std::string(R"({"timestamp":"2025-01-01T00:00:00.000Z","type":"event_msg","payload":)") + payload + "}");
    };
    for (const char* skipped : {R"({"type":"user_message","message":"x"})", R"({"type":"agent_message","message":"x"})",
                                R"({"type":"agent_reasoning","text":"x"})"}) {
        const auto converted = event(skipped).to_canonical();
        // Skipping is a success without a message: this level must hold a value, and the optional
        // inside it must be empty. An error here would mean that the line was taken for a broken
        // one.
        ASSERT_TRUE(converted.has_value());
        EXPECT_FALSE(*converted) << skipped;
    }
    // A turn's start and end are meta lines that keep what they say; other kinds are unknown.
    const struct {
        const char* payload;
        // The provider metadata as dump() writes it, with keys in alphabetical order rather than
        // the payload's order. For the unknown kind it holds the kind's name and a warning, but
        // not the payload's "reason".
        const char* metadata;
    } metas[] = {
        {R"({"type":"task_started","turn_id":"1","model_context_window":272000})",
         R"({"codex_type":"event_msg","event_type":"task_started","model_context_window":272000,"turn_id":"1"})"},
        {R"({"type":"task_complete","turn_id":"1","last_agent_message":"Done.","duration_ms":5400,"time_to_first_token_ms":310})",
         R"({"codex_type":"event_msg","duration_ms":5400,"event_type":"task_complete","last_agent_message":"Done.","time_to_first_token_ms":310,"turn_id":"1"})"},
        {R"({"type":"turn_aborted","reason":"interrupted"})",
         R"({"codex_type":"event_msg","event_type":"turn_aborted","warning":"unknown event_msg type"})"},
    };
    for (const auto& c : metas) {
        const auto converted = event(c.payload).to_canonical();
        ASSERT_TRUE(converted && *converted) << c.payload;
        EXPECT_EQ((*converted)->type, canonical::MessageType::Meta) << c.payload;
        EXPECT_EQ((*converted)->provider_metadata->dump(), c.metadata);
    }

    // The replaced history is given a distinctive text, "old", so that the last check of this test
    // can look for it in the written line.
    const auto compacted = read(R"({"timestamp":"2025-01-01T00:00:00.000Z","type":"compacted","payload":{"message":"Summary.","replacement_history":[{"type":"message","role":"user","content":"old"}]}})").to_canonical();
    ASSERT_TRUE(compacted && *compacted);
    EXPECT_EQ((*compacted)->type, canonical::MessageType::Meta);
    EXPECT_EQ((*compacted)->message.content, canonical::ContentValue(std::string("Summary.")));
    EXPECT_EQ((*compacted)->provider_metadata->dump(), R"({"codex_type":"compacted"})");
    // Searching the whole line catches the history wherever it might end up, in the content as
    // well as in the metadata.
    EXPECT_EQ(line_of(**compacted).find("old"), std::string::npos);
}

// `info` is inserted as raw JSON, so "null" and "{}" are both possible. With a context the line is
// converted as part of a file, where a repeated total is recognised; without one it stands alone.
std::optional<canonical::TokenUsage> usage_of(const std::string& info, FileContext* context = nullptr) {
    const auto message = read(R"({"timestamp":"2025-01-01T00:00:00.000Z","type":"event_msg","payload":{"type":"token_count","info":)" +
                              info + "}}");
    const auto converted = context ? to_canonical(message, *context) : message.to_canonical();
    EXPECT_TRUE(converted && *converted);
    // A failed conversion also returns nullopt, but the expectation above has failed by then. A
    // nullopt in a passing test thus means a line that has no usage.
    return converted && *converted ? (*converted)->message.usage : std::nullopt;
}

TEST(CodexConversion, TokenCountsCountCachedInputApartAndOnlyOnce) {
    using Usage = canonical::TokenUsage;
    EXPECT_EQ(usage_of("null"), std::nullopt);
    // An empty object still gives a usage, with none of its counts set, unlike null, which gives
    // none at all.
    EXPECT_EQ(usage_of("{}"), Usage{});
    // Codex counts cached tokens within the input, while the canonical usage keeps them apart:
    // 1248 - 1100 leaves 148 as input and 1100 as cache reads.
    EXPECT_EQ(usage_of(R"({"last_token_usage":{"input_tokens":1248,"cached_input_tokens":1100,"output_tokens":40}})"),
              (Usage{148, 40, std::nullopt, 1100}));
    // Cached more than the input (a synthetic line) floors at 0; odd counts are left out.
    EXPECT_EQ(usage_of(R"({"last_token_usage":{"input_tokens":5,"cached_input_tokens":9,"output_tokens":-1}})"),
              (Usage{0, std::nullopt, std::nullopt, 9}));
    // 4294967297 is 2^32 + 1 and is expected as 1, its value modulo 2^32. The fraction 1.5 is not
    // an integer, so the output count stays unset.
    EXPECT_EQ(usage_of(R"({"last_token_usage":{"input_tokens":4294967297,"output_tokens":1.5}})"),
              (Usage{1, std::nullopt, std::nullopt, std::nullopt}));

    // The three calls below share this context and depend on their order, since the total of one
    // count is what the next is compared with.
    FileContext context{.session_id = "s"};
    const std::string info = R"({"total_token_usage":{"input_tokens":10},"last_token_usage":{"input_tokens":10}})";
    EXPECT_EQ(usage_of(info, &context), (Usage{10, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(usage_of(info, &context), std::nullopt);  // re-emitted total: the line stays, without usage
    // The last usage is the same 10 as before, but the total has grown from 10 to 20. A repeat is
    // thus told by its total, and this count is a new reply.
    EXPECT_EQ(usage_of(R"({"total_token_usage":{"input_tokens":20},"last_token_usage":{"input_tokens":10}})", &context),
              (Usage{10, std::nullopt, std::nullopt, std::nullopt}));
}

// Converts one line as the next one of the file that `context` stands for, and changes that
// context. The timestamp is the same for every call, so lines of one context differ in uuid just
// by their repeat number. `payload` must be valid JSON, as it goes in unchanged.
canonical::converter::Conversion convert_line(const std::string& type, const std::string& payload,
                                              FileContext& context) {
    return to_canonical(
        read(R"({"timestamp":"2026-12-01T10:00:00.000Z","type":")" + type + R"(","payload":)" + payload + "}"),
        context);
}

TEST(CodexConversion, AFailedCommandReportMarksItsResult) {
    // Reports and results meet through this context by call id, so each scenario below uses an id
    // of its own.
    FileContext context{.session_id = "s"};
    // `output` is placed inside a JSON string without escaping, so it must be plain text. The
    // doubled braces in the format are literal ones.
    const auto result_of = [&](const char* call_id, const char* output) {
        auto converted = convert_line(
            "response_item",
            fmt::format(R"({{"type":"function_call_output","call_id":"{}","output":"{}"}})", call_id, output), context);
        EXPECT_TRUE(converted && *converted);
        return **converted;
    };
    // Returns nullopt when the report gives no line of its own. An error would return the same, so
    // it is ruled out by the expectation first.
    const auto report = [&](const char* item) {
        auto converted = convert_line("event_msg", std::string(R"({"type":"item_completed","item":)") + item + "}", context);
        EXPECT_TRUE(converted.has_value());
        return converted.value_or(std::nullopt);
    };
    // Requires a message whose first block is a tool result; other content makes get throw.
    const auto is_error = [](const CanonicalMessage& m) {
        const auto& blocks = std::get<std::vector<canonical::ContentBlock>>(m.message.content);
        return std::get<canonical::ToolResultBlock>(blocks.at(0)).is_error;
    };
    // Items that finished well say nothing new.
    EXPECT_EQ(report(R"({"type":"AgentMessage","id":"m1"})"), std::nullopt);
    EXPECT_EQ(report(R"({"type":"CommandExecution","id":"c0","status":"completed","exit_code":0})"), std::nullopt);

    // Reported before the result is written: the result is the error, with the code.
    EXPECT_EQ(report(R"({"type":"CommandExecution","id":"c1","status":"failed","exit_code":2})"), std::nullopt);
    // The report for c1 gave no line, but the context kept it. The output text says nothing of a
    // failure, so the flag and the code 2 can come from the report alone.
    const auto failed = result_of("c1", "missing file");
    EXPECT_EQ(is_error(failed), true);
    // The default of 0 makes a missing exit code show up as a mismatch instead of an exception.
    EXPECT_EQ(failed.provider_metadata->value("exit_code", 0), 2);
    // This report has no status and gives its code as a string; "1" must count as a failure all
    // the same.
    EXPECT_EQ(report(R"({"type":"CommandExecution","id":"c3","exit_code":"1"})"), std::nullopt);
    EXPECT_EQ(is_error(result_of("c3", "x")), true);
    EXPECT_EQ(is_error(result_of("c1", "again")), false);  // a report marks one result only

    // Reported after its result: a line of its own says it.
    EXPECT_EQ(is_error(result_of("c2", "fine")), false);
    // The result of c2 has already been returned as a success and cannot be changed any more. The
    // report also has no exit code, so its status "failed" has to be enough.
    const auto late = report(R"({"type":"CommandExecution","id":"c2","status":"failed"})");
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->type, canonical::MessageType::Meta);
    // The call_id lets a reader tie this separate line to the result it corrects.
    EXPECT_EQ(late->provider_metadata->dump(),
              R"({"call_id":"c2","codex_type":"event_msg","event_type":"item_completed","is_error":true,"item_type":"CommandExecution","status":"failed"})");
}

TEST(CodexConversion, AFailedTurnKeepsItsReasonAsAVisibleLine) {
    FileContext context{.session_id = "s"};
    // The last agent message is null, so the text of the line has to come from the error's
    // message.
    const auto converted = convert_line(
        "event_msg",
        R"({"type":"task_complete","turn_id":"t1","last_agent_message":null,"error":{"message":"stream disconnected before completion","code":"server_error"}})",
        context);
    ASSERT_TRUE(converted && *converted);
    const CanonicalMessage& line = **converted;
    EXPECT_EQ(line.type, canonical::MessageType::Meta);
    EXPECT_EQ(line.message.content, canonical::ContentValue(std::string("stream disconnected before completion")));
    // The whole error object is kept beside the text, since its code would otherwise be lost.
    EXPECT_EQ(line.provider_metadata->at("error").dump(),
              R"({"code":"server_error","message":"stream disconnected before completion"})");
    EXPECT_EQ(line.provider_metadata->at("turn_id"), "t1");

    // A turn that ended well, or an error that gives no reason, keeps the empty line.
    for (const char* payload : {R"({"type":"task_complete","turn_id":"t2"})",
                                R"({"type":"task_complete","turn_id":"t2","error":{"message":"  "}})"}) {
        // The second payload has an error whose message is two spaces. Blank text counts as no
        // reason, so both payloads end with the same empty content.
        const auto plain = convert_line("event_msg", payload, context);
        ASSERT_TRUE(plain && *plain);
        EXPECT_EQ((*plain)->message.content, canonical::ContentValue(std::string())) << payload;
    }
}

// Each case: the lines of one rollout (a token count whose total grows, "c:", or a reply's
// record, "r:", of <input>,<cached>,<cache write>,<output>) and the usage they add up to.
TEST(CodexConversion, UsageRecordsAndTokenCountsCountEachReplyOnce) {
    using Usage = canonical::TokenUsage;
    // In the first case the counts add 100 - 40 = 60 and 200 - 50 = 150 to the input, which makes
    // 210, with 10 + 20 = 30 as output and 40 + 50 = 90 as cache reads. In the fourth, the record
    // repeats the count before it but has 12 output tokens instead of 10, so it adds just 2.
    const struct {
        std::vector<std::string> lines;
        // The order here is input, output, cache write, cache read, which is not the order used in
        // the lines. Cache writes are taken out of the input too: 100 - 40 - 5 = 55 and 200 - 50 =
        // 150 make the 205 of the second and third cases.
        Usage sum;
    } cases[] = {
        {{"c:100,40,0,10", "c:200,50,0,20"}, {210, 30, 0, 90}},
        {{"r:100,40,5,10", "c:100,40,5,10", "r:200,50,0,20", "c:200,50,0,20"}, {205, 30, 5, 90}},
        {{"c:100,40,5,10", "r:100,40,5,10", "c:200,50,0,20", "r:200,50,0,20"}, {205, 30, 5, 90}},
        // A record that knows more of its reply than the count before it adds only that.
        {{"c:100,40,0,10", "r:100,40,0,12"}, {60, 12, 0, 40}},
        {{"r:100,0,0,10", "r:100,0,0,10"}, {200, 20, 0, 0}},  // two replies alike are two replies
    };
    for (const auto& c : cases) {
        // A new context for each case keeps totals and unmatched records of one rollout from
        // affecting the next.
        FileContext context{.session_id = "s"};
        // The counts start at 0 rather than unset, because the additions below dereference them.
        Usage sum{0, 0, 0, 0};
        std::uint64_t total = 0;
        for (const auto& line : c.lines) {
            std::array<std::uint64_t, 4> n{};
            // Skips the two characters of the kind and reads input, cached, cache write and
            // output, in that order.
            std::sscanf(line.c_str() + 2, "%lu,%lu,%lu,%lu", &n[0], &n[1], &n[2], &n[3]);
            canonical::converter::Conversion converted;
            if (line[0] == 'c') {
                // The total has to grow with each count, or the converter would take the line for
                // a re-emitted one and leave out its usage. Adding the input alone is enough for
                // that.
                total += n[0];
                converted = convert_line(
                    "event_msg",
                    fmt::format(R"({{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{}}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"cache_write_input_tokens":{},"output_tokens":{}}}}}}})",
                                total, n[0], n[1], n[2], n[3]),
                    context);
            } else {
                // The response id is "r" in every record, so two records are not taken for one
                // reply because their ids match. The last case relies on this: both records count,
                // giving 200 input and 20 output tokens.
                converted = convert_line(
                    "token_usage_record",
                    fmt::format(R"({{"response_id":"r","turn_id":"t","usage":{{"input_tokens":{},"cached_input_tokens":{},"cache_write_input_tokens":{},"output_tokens":{},"total_tokens":0}}}})",
                                n[0], n[1], n[2], n[3]),
                    context);
            }
            // A line whose usage was already counted must still give a message; it is the usage
            // that goes missing, not the line.
            ASSERT_TRUE(converted && *converted) << line;
            // A repeat has no usage or just the part that is new, so plain addition over the lines
            // gives the sum for the rollout.
            if (const auto& usage = (*converted)->message.usage) {
                sum.input_tokens = *sum.input_tokens + usage->input_tokens.value_or(0);
                sum.output_tokens = *sum.output_tokens + usage->output_tokens.value_or(0);
                sum.cache_creation_input_tokens =
                    *sum.cache_creation_input_tokens + usage->cache_creation_input_tokens.value_or(0);
                sum.cache_read_input_tokens = *sum.cache_read_input_tokens + usage->cache_read_input_tokens.value_or(0);
            }
        }
        // The first line and the number of lines identify the failing case, as the table has no
        // names.
        EXPECT_EQ(sum, c.sum) << c.lines.front() << " ... (" << c.lines.size() << " lines)";
    }
}

TEST(CodexConversion, AFileContextGivesEveryLineTheFileSessionAndItsOwnUuid) {
    // The file belongs to "child", while the meta line below names "parent", as in a fork that
    // begins with a copy of its parent.
    FileContext context{.session_id = "child"};
    const auto parent_meta = read(R"({"timestamp":"2026-03-05T11:00:00.103Z","type":"session_meta","payload":{"id":"parent","timestamp":"t","cwd":"/w/other","originator":"o"}})");
    // The call has no call_id, so its block id falls back to the uuid and shows the repeat number
    // as well.
    const auto burst = read(R"({"timestamp":"2026-03-05T11:00:00.104Z","type":"response_item","payload":{"type":"function_call","name":"shell"}})");
    const auto copied = to_canonical(parent_meta, context);
    ASSERT_TRUE(copied && *copied);
    // The context's session wins over the id in the payload, the opposite of a session_meta line
    // converted on its own.
    EXPECT_EQ((*copied)->session_id, "child");

    std::vector<std::string> uuids;
    // Converting the same parsed message three times stands for three lines written within one
    // millisecond.
    for (int i = 0; i < 3; ++i) {
        const auto converted = to_canonical(burst, context);
        ASSERT_TRUE(converted && *converted);
        EXPECT_EQ((*converted)->session_id, "child");
        const auto& blocks = std::get<std::vector<canonical::ContentBlock>>((*converted)->message.content);
        // The fallback id follows the final uuid, including the repeat number, so calls of the
        // same instant get different ids.
        EXPECT_EQ(std::get<canonical::ToolUseBlock>(blocks.at(0)).id, (*converted)->uuid);
        uuids.push_back((*converted)->uuid);
    }
    // The first line at an instant gets the plain uuid, and repeats count from 1. The parent's
    // meta line has another timestamp, .103, and so does not move this count.
    EXPECT_EQ(uuids[0], line_uuid("2026-03-05T11:00:00.104Z", "child"));
    EXPECT_EQ(uuids[1], line_uuid("2026-03-05T11:00:00.104Z", "child", 1));
    EXPECT_EQ(uuids[2], line_uuid("2026-03-05T11:00:00.104Z", "child", 2));

    // A continuation counts on from the context it continues, without changing it.
    FileContext next = context.continued();
    // Three lines were seen at this instant, so the fourth is repeat number 3 although `next`
    // itself has converted none yet.
    const auto fourth = to_canonical(burst, next);
    ASSERT_TRUE(fourth && *fourth);
    EXPECT_EQ((*fourth)->uuid, line_uuid("2026-03-05T11:00:00.104Z", "child", 3));
    EXPECT_EQ(context.seen("2026-03-05T11:00:00.104Z"), 3u);
    // Absorbing takes over what `next` has counted. The result is 4, not 3 + 4, because the three
    // lines it started from must not be counted twice.
    context.absorb(std::move(next));
    EXPECT_EQ(context.seen("2026-03-05T11:00:00.104Z"), 4u);
}

}  // namespace
}  // namespace tessaroke::providers::codex::converter
