/*
 * Pins down how Claude transcripts become canonical lines, first one line at a time and then as
 * whole files. The single-line tests send raw JSON through parsing, conversion and serialization
 * and compare the resulting text exactly, so key order and left-out keys count as much as values.
 * The file tests put transcripts under a home of their own, convert them by session id, and check
 * where the result went, what it holds or what was logged. Several convert the same transcript
 * twice, because a message already logged must not be logged again.
 */
#include "providers/claude/converter.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/uuid.h"
#include "providers/canonical/message.h"
#include "providers/claude/claude_fixture.h"
#include "providers/claude/converter_utils.h"

namespace tessaroke::providers::claude {
namespace {

using test::FixtureHome;
using test::LogLine;

// The canonical line of one transcript line, or the converter's error, or "nothing".
std::string convert_line(const std::string& line) {
    const auto entry = types::parse_claude_entry(line);
    // The two failure prefixes keep the stages apart: `unreadable: ` means the text did not parse
    // as an entry, `error: ` means it parsed but could not be converted. A row that expects
    // `error: ` therefore also proves that parsing succeeded.
    if (!entry) {
        return "unreadable: " + entry.error();
    }
    // The result has two layers. The outer one holds a value or an error; the inner one may be
    // empty although nothing failed, as for a system line of a kind with no canonical form. The
    // outer layer must be tested first, because a failed result has no inner one to read.
    const auto converted = converter::to_canonical(*entry);
    if (!converted) {
        return "error: " + converted.error();
    }
    if (!*converted) {
        return "nothing";
    }
    // The double dereference passes both layers, which is valid only after the two checks above.
    // `value()` throws if serialization failed, so such a failure ends the test instead of passing
    // as a text to compare.
    return canonical::to_line(**converted).value();
}

// The id checks stop at the first gap: the row that lacks both uuid and timestamp expects only
// `Missing uuid`. Content is treated more gently than ids. The number 5 as content becomes an
// empty text, and a tool call without its id is dropped alone, whereas a message that is not an
// object fails the line.
TEST(ToCanonical, FillsTheCanonicalLineFromOneTranscriptLine) {
    // A bare fragment without braces or outer commas. A row that splices it in writes the commas
    // around it itself; the rows about missing ids spell their fields out instead.
    const std::string ids = R"("uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","sessionId":"s1")";
    // Times are rewritten to UTC with three decimals: 12:00:00.123456 at offset +02:00 is two
    // hours ahead, so it becomes 10:00:00.123Z. A summary has no time and keeps an empty one here.
    // Its uuid is derived from its text, so converting the same summary again gives the same id.
    const struct {
        const char* name;
        // A type of `user` does not by itself make a line the person's. Rows with
        // isCompactSummary, a task-notification origin or text that opens with a local command tag
        // expect type `meta` and isMeta true, while the same tag in the middle of a sentence
        // leaves the line as `user`. The newline before the tag in one row shows that leading
        // blank space does not hide it.
        std::string line;
        // Written in canonical key order. An object taken over whole, such as toolUseResult, comes
        // out with its keys sorted: `{"z":1,"a":2}` turns into `{"a":2,"z":1}`. The row expecting
        // `(no output)` uses the delimiter R"j(...)j" because that text contains `)"`, which would
        // end a plain raw string early.
        std::string expected;
    } cases[] = {
        {"kinds without a canonical form", R"({"type":"system","subtype":"x"})", "nothing"},
        {"snapshot even with everything", R"({"type":"file-history-snapshot",)" + ids + R"(,"message":{"role":"user","content":"x"}})",
         "nothing"},
        {"a summary is a meta line of its text, its time left to the file's conversion",
         R"({"type":"summary","summary":"Fix the build","leafUuid":"b9"})",
         R"({"uuid":")" + tessaroke::common::name_based_uuid("claude-code summary\nFix the build") +
             R"(","timestamp":"","type":"meta","sessionId":"","provider":"claude-code","message":{"role":"system","content":"Fix the build"},"isMeta":true})"},
        {"a summary without its text gives nothing", R"({"type":"summary","leafUuid":"b9"})", "nothing"},
        {"first missing id is named", R"({"type":"user","sessionId":"s"})", "error: Missing uuid in Claude entry"},
        {"missing timestamp", R"({"type":"user","uuid":"u","sessionId":"s"})", "error: Missing timestamp in Claude entry"},
        {"missing session id", R"({"type":"meta","uuid":"u","timestamp":"t"})", "error: Missing sessionId in Claude entry"},
        {"a message that is not an object", R"({"type":"user",)" + ids + R"(,"message":"hi"})",
         "error: Failed to parse message content"},
        {"content that does not read is kept empty", R"({"type":"user",)" + ids + R"(,"message":{"role":"user","content":5}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":""}})"},
        {"a block of an unknown kind keeps the reply's model and usage",
         R"({"type":"assistant",)" + ids + R"(,"message":{"role":"assistant","model":"m1","content":[{"type":"hologram"}],"usage":{"input_tokens":1}}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"assistant","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":"","model":"m1","usage":{"input_tokens":1}}})"},
        {"a reply without content keeps its usage, its time and its id",
         R"({"type":"assistant",)" + ids + R"(,"requestId":"r1","message":{"id":"msg_1","role":"assistant","model":"claude-opus-4-5","usage":{"input_tokens":6,"output_tokens":1075,"cache_creation_input_tokens":19693,"cache_read_input_tokens":17079}}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"assistant","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":"","model":"claude-opus-4-5","usage":{"input_tokens":6,"output_tokens":1075,"cache_creation_input_tokens":19693,"cache_read_input_tokens":17079}},"providerMetadata":{"messageId":"msg_1"},"requestId":"r1"})"},
        {"a tool search names the tools it found",
         R"({"type":"user",)" + ids +
             R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"tool_reference","tool_name":"TaskCreate"},{"type":"tool_reference","tool_name":"SendMessage"}]}]}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"Tools found: TaskCreate, SendMessage"}]}})"},
        {"an away recap is a meta line of its text",
         R"({"type":"system","subtype":"away_summary",)" + ids + R"(,"content":"You were fixing the build.","level":"info"})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"system","content":"You were fixing the build."},"isMeta":true})"},
        {"a time with microseconds or an offset is written in the canonical form",
         R"({"type":"user","uuid":"u1","timestamp":"2025-06-01T12:00:00.123456+02:00","sessionId":"s1","message":{"role":"user","content":"x"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.123Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"x"}})"},
        {"a pasted screenshot leaves its placeholder where it stood",
         R"({"type":"user",)" + ids +
             R"(,"message":{"role":"user","content":[{"type":"text","text":"why?"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgoAAAANSUhEUgAA"}}]}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":[{"type":"text","text":"why?"},{"type":"text","text":"[Image: image/png, 0.0 KB]"}]}})"},
        {"no message: an empty assistant text",
         R"({"type":"user",)" + ids + R"(})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":""}})"},
        {"an empty or blank tool result reads (no output)",
         R"({"type":"user",)" + ids +
             R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":""},{"type":"tool_result","tool_use_id":"t2","content":" ","is_error":true}]}})",
         R"j({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"(no output)"},{"type":"tool_result","tool_use_id":"t2","content":"(no output)","is_error":true}]}})j"},
        {"a sub-agent's result: array content",
         R"({"type":"user",)" + ids +
             R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]},"toolUseResult":{"agentId":"x1","status":"completed"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a\nb"}]},"toolUseResult":{"agentId":"x1","status":"completed"}})"},
        {"empty and \"null\" parents are absent", R"({"type":"user",)" + ids + R"(,"parentUuid":"null","message":{"role":"user","content":"x"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"x"}})"},
        {"a compaction's summary is the tool's text, marked",
         R"({"type":"user",)" + ids + R"(,"isCompactSummary":true,"isVisibleInTranscriptOnly":true,"message":{"role":"user","content":"This session is being continued"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"This session is being continued"},"providerMetadata":{"isCompactSummary":true},"isMeta":true})"},
        {"a background task's notice is the tool's text",
         R"({"type":"user",)" + ids + R"(,"origin":{"kind":"task-notification"},"promptSource":"system","message":{"role":"user","content":"<task-notification>done</task-notification>"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"<task-notification>done</task-notification>"},"isMeta":true})"},
        {"so is a local command's output, known by its text alone",
         R"({"type":"user",)" + ids + R"(,"message":{"role":"user","content":[{"type":"text","text":"\n<local-command-stdout>Compacted</local-command-stdout>"}]}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":[{"type":"text","text":"\n<local-command-stdout>Compacted</local-command-stdout>"}]},"isMeta":true})"},
        {"a person's text that only names a mark stays theirs",
         R"({"type":"user",)" + ids + R"(,"message":{"role":"user","content":"why does <local-command-stdout> show?"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"why does <local-command-stdout> show?"}})"},
        {"a failed model call keeps its reason and its facts",
         R"({"type":"system","subtype":"api_error",)" + ids + R"(,"level":"error","retryAttempt":2,"maxRetries":10,"retryInMs":1200,"cause":{"code":"ECONNRESET"},"error":{"status":529,"error":{"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":"Overloaded"},"providerMetadata":{"error":{"cause":{"code":"ECONNRESET"},"error":{"error":{"error":{"message":"Overloaded","type":"overloaded_error"},"type":"error"},"status":529},"maxRetries":10,"message":"Overloaded","retryAttempt":2,"retryInMs":1200}},"isMeta":true})"},
        {"its own text is the reason first; none at all still says it failed",
         R"({"type":"system","subtype":"api_error",)" + ids + R"(,"content":"Connection error","retryAttempt":1})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":"Connection error"},"providerMetadata":{"error":{"message":"Connection error","retryAttempt":1}},"isMeta":true})"},
        {"a failed call without any reason",
         R"({"type":"system","subtype":"api_error",)" + ids + R"(})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":"API error"},"providerMetadata":{"error":{"message":"API error"}},"isMeta":true})"},
        {"a reply made of an API error is a failed reply of its text",
         R"({"type":"assistant",)" + ids + R"(,"isApiErrorMessage":true,"message":{"id":"m9","role":"assistant","model":"<synthetic>","content":[{"type":"text","text":"API Error: 500 Internal server error"}]}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":"API Error: 500 Internal server error","model":"<synthetic>"},"providerMetadata":{"error":{"isApiErrorMessage":true,"message":"API Error: 500 Internal server error"},"messageId":"m9"},"isMeta":true})"},
        {"a tool call without its id costs that block only",
         R"({"type":"assistant",)" + ids + R"(,"message":{"role":"assistant","content":[{"type":"text","text":"let me look"},{"type":"tool_use","name":"Read","input":{}},{"type":"tool_use","id":"t2","name":"Bash","input":{}}]}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"assistant","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":[{"type":"text","text":"let me look"},{"type":"tool_use","id":"t2","name":"Bash","input":{}}]}})"},
        {"so does a result without the call it answers",
         R"({"type":"user",)" + ids + R"(,"message":{"role":"user","content":[{"type":"tool_result","content":"x"},{"type":"tool_result","tool_use_id":"t2","content":"ok"}]}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"ok"}]}})"},
        {"an unflagged line has no metadata", R"({"type":"user",)" + ids + R"(,"isCompactSummary":false,"message":{"role":"user","content":"x"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"x"}})"},
        {"other parents stay", R"({"type":"user",)" + ids + R"(,"parentUuid":"Null","message":{"role":"user","content":"x"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"user","sessionId":"s1","provider":"claude-code","parentUuid":"Null","message":{"role":"user","content":"x"}})"},
        {"every carried field, in canonical order; the unused ones dropped",
         R"({"toolUseResult":[1,{"z":1,"a":2}],"requestId":"r","isMeta":false,"userType":"external","isSidechain":true,"parentUuid":"p","version":"1.0","gitBranch":"main","cwd":"/w","subtype":"s","content":"c","messageId":"m","snapshot":{},"type":"assistant",)" +
             ids + R"(,"message":{"role":"assistant","content":"hi","model":"m1","usage":{"output_tokens":2}}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","type":"assistant","sessionId":"s1","provider":"claude-code","cwd":"/w","gitBranch":"main","version":"1.0","parentUuid":"p","isSidechain":true,"userType":"external","message":{"role":"assistant","content":"hi","model":"m1","usage":{"output_tokens":2}},"isMeta":false,"requestId":"r","toolUseResult":[1,{"a":2,"z":1}]})"},
    };
    // The reason of a failed model call comes from one of three places in these rows: the message
    // nested three levels deep in `error`, the line's own content, or the fixed text `API error`
    // when neither is there. It is stored twice, as message content and as
    // providerMetadata.error.message; the count of failed calls in the recorded sessions relies on
    // that error key.
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name
        // tells which row failed.
        EXPECT_EQ(convert_line(c.line), c.expected) << c.name;
    }
}

// The message content of one assistant line holding `blocks`, as the converter writes it.
std::string converted_content(const std::string& blocks) {
    // The timestamp is the plain letter t, which is no time; conversion accepts it, and the cut
    // below keeps it out of the comparison. No message id or requestId is given, so nothing
    // follows `message` in the output.
    const std::string line = convert_line(
        R"({"type":"assistant","uuid":"u1","timestamp":"t","sessionId":"s1","message":{"role":"assistant","content":[)" +
        blocks + "]}}");
    // The first match is the message's own content, since only `role` stands before it in the
    // message. The content keys of tool results come later in the line.
    const auto start = line.find(R"("content":)");
    // The last pair of closing braces belongs to the message and to the whole line. A search from
    // the front would stop too early, for example at the end of a tool call whose input is
    // `{"query":"drift"}`.
    const auto end = line.rfind("}}");
    // `"content":` is ten characters long, so start + 10 is the first character of the value and
    // end - start - 10 is its length. If either mark is absent, as with `nothing` or an error, the
    // full text is returned so that the failed comparison shows it.
    return start == std::string::npos || end == std::string::npos ? line : line.substr(start + 10, end - start - 10);
}

// Sizes are those of the decoded bytes, in units of 1024 with one decimal: 56544 base64 characters
// stand for 56544 / 4 * 3 = 42408 bytes, and 42408 / 1024 = 41.41 gives 41.4 KB. The short data
// strings of the other rows come to a few bytes and print 0.0 KB. An image given by address, or
// with no source, has no data to measure and so no size.
TEST(ToCanonical, BlocksWithoutACanonicalFormBecomeReadablePlaceholders) {
    const struct {
        const char* name;
        // One or more blocks joined by commas, without the surrounding brackets, which
        // converted_content adds. The web search row needs two: the call and its result share an
        // id, and both must come out as an ordinary tool_use and tool_result that still share it.
        std::string blocks;
        // Results are flattened to one text with a newline between the pieces. A search hit reads
        // as its title with the address in brackets, or as the address alone when it has no title.
        // `(no output)` is for a result with nothing in it: an image by itself gives its
        // placeholder, so the fallback has to be chosen after images have been turned into text.
        std::string expected;
    } cases[] = {
        {"an image by its decoded size", R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":")" + std::string(56544, 'A') + R"("}})",
         R"([{"type":"text","text":"[Image: image/jpeg, 41.4 KB]"}])"},
        {"an image by address has no size", R"({"type":"image","source":{"type":"url","url":"https://example.com/a.png"}})",
         R"([{"type":"text","text":"[Image]"}])"},
        {"an image without a source", R"({"type":"image"})", R"([{"type":"text","text":"[Image]"}])"},
        {"a PDF with its title", R"({"type":"document","title":"report.pdf","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0xLjQK"}})",
         R"([{"type":"text","text":"[Document: application/pdf, 0.0 KB] report.pdf"}])"},
        {"a plain-text document", R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"hello"}})",
         R"([{"type":"text","text":"[Document: text/plain, 0.0 KB]"}])"},
        {"redacted reasoning", R"({"type":"redacted_thinking","data":"EmwKAhgBEgy"})",
         R"([{"type":"thinking","thinking":"[redacted thinking]"}])"},
        {"a web search: its query and its hits",
         R"({"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"drift"}},)"
         R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[{"type":"web_search_result","title":"Drift","url":"https://d.example","encrypted_content":"Eq0"},{"type":"web_search_result","url":"https://e.example"}]})",
         R"([{"type":"tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"drift"}},{"type":"tool_result","tool_use_id":"srvtoolu_1","content":"Drift (https://d.example)\nhttps://e.example"}])"},
        {"a server tool's error", R"({"type":"web_search_tool_result","tool_use_id":"s2","content":{"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"}})",
         R"([{"type":"tool_result","tool_use_id":"s2","content":"Error: max_uses_exceeded","is_error":true}])"},
        {"a program's output", R"({"type":"code_execution_tool_result","tool_use_id":"s3","content":{"type":"code_execution_result","stdout":"4","stderr":"","return_code":0}})",
         R"([{"type":"tool_result","tool_use_id":"s3","content":"4"}])"},
        {"an empty result reads (no output)", R"({"type":"advisor_tool_result","tool_use_id":"s4","content":[]})",
         R"j([{"type":"tool_result","tool_use_id":"s4","content":"(no output)"}])j"},
        {"an image in a tool result stands in its text",
         R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"Read 1 image"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}]})",
         R"([{"type":"tool_result","tool_use_id":"t1","content":"Read 1 image\n[Image: image/png, 0.0 KB]"}])"},
        {"a tool result of only an image is the image, not (no output)",
         R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}]})",
         R"([{"type":"tool_result","tool_use_id":"t1","content":"[Image: image/png, 0.0 KB]"}])"},
        {"a content list is never emptied", R"({"type":"redacted_thinking","data":"x"},{"type":"container_upload","file_id":"file_9"})",
         R"([{"type":"thinking","thinking":"[redacted thinking]"},{"type":"text","text":"[File: file_9]"}])"},
    };
    for (const auto& c : cases) {
        // The compared value keeps its square brackets, so a row also checks the number and order
        // of the blocks. The placeholders here differ from a block of a wholly unknown kind, which
        // the earlier table expects to vanish and leave an empty text.
        EXPECT_EQ(converted_content(c.blocks), c.expected) << c.name;
    }
}

TEST(ToCanonical, KeepsWhatOtherToolsWriteLooselyAndTheReplyEachLineBelongsTo) {
    const std::string ids = R"("uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z","sessionId":"s1")";
    // The opening of an expected line. In canonical order the type comes between timestamp and
    // sessionId, so the head has to stop after the timestamp, while `ids` can hold all three for
    // the input, where order does not matter.
    const std::string head = R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z",)";
    const struct {
        const char* name;
        std::string line;
        // U+FFFD is given as its UTF-8 bytes EF BF BD in an ordinary literal between two raw ones,
        // since a raw string would keep the backslashes. The facts of a boundary are taken over
        // only in a usable form: trigger 5 and preTokens -1 are both dropped, and the empty
        // `compaction` object that remains is still the mark of a boundary.
        std::string expected;
    } cases[] = {
        {"a cut emoji reads as U+FFFD", R"({"type":"user",)" + ids + R"(,"message":{"role":"user","content":"cut \ud83d here"}})",
         head + R"("type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"cut )" "\xEF\xBF\xBD" R"( here"}})"},
        {"a name given twice in a tool's input keeps its last value",
         R"({"type":"assistant",)" + ids + R"(,"message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","command":"pwd"}}]}})",
         head + R"("type":"assistant","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"pwd"}}]}})"},
        {"a Bedrock reply line carries its message id, with no request id",
         R"({"type":"assistant",)" + ids + R"(,"message":{"id":"msg_bdrk_01","role":"assistant","content":"ok","usage":{"input_tokens":3,"output_tokens":9}}})",
         head + R"("type":"assistant","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":"ok","usage":{"input_tokens":3,"output_tokens":9}},"providerMetadata":{"messageId":"msg_bdrk_01"}})"},
        {"a message id that is not a text is left out",
         R"({"type":"assistant",)" + ids + R"(,"requestId":"req_1","message":{"id":7,"role":"assistant","content":"ok"}})",
         head + R"("type":"assistant","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":"ok"},"requestId":"req_1"})"},
        {"a compaction's boundary is the shared boundary line",
         R"({"type":"system","subtype":"compact_boundary",)" + ids + R"(,"parentUuid":null,"logicalParentUuid":"u4","content":"Conversation compacted","level":"info","compactMetadata":{"trigger":"auto","preTokens":155917},"cwd":"/w"})",
         head + R"("type":"meta","sessionId":"s1","provider":"claude-code","cwd":"/w","message":{"role":"system","content":"Conversation compacted"},"providerMetadata":{"compaction":{"preTokens":155917,"trigger":"auto"}},"isMeta":true})"},
        {"a boundary without its facts is still one",
         R"({"type":"system","subtype":"compact_boundary",)" + ids + R"(,"compactMetadata":{"trigger":5,"preTokens":-1}})",
         head + R"("type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"system","content":"Conversation compacted"},"providerMetadata":{"compaction":{}},"isMeta":true})"},
        {"other system lines still give nothing", R"({"type":"system","subtype":"stop_hook_summary",)" + ids + "}", "nothing"},
        {"the summary keeps its mark beside its message id",
         R"({"type":"user",)" + ids + R"(,"isCompactSummary":true,"message":{"id":"m2","role":"user","content":"This session is being continued"}})",
         head + R"("type":"meta","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"This session is being continued"},"providerMetadata":{"isCompactSummary":true,"messageId":"m2"},"isMeta":true})"},
    };
    // Message id and request id travel separately, so a line may have one without the other. The
    // numeric id 7 is dropped while the requestId beside it stays, and the line still converts.
    // The recorded sessions below tell replies apart by this pair.
    for (const auto& c : cases) {
        EXPECT_EQ(convert_line(c.line), c.expected) << c.name;
    }
}

TEST(ConvertToCanonicalFile, WritesTheGoldenFileAndLogsEachLineLeftOut) {
    const FixtureHome home;
    const auto source = home.project() / "s-basic.jsonl";
    const auto path = converter_utils::convert_to_canonical_file(source, "s-basic", std::nullopt);
    // ASSERT leaves the test at once, so `*path` below is read only after success. The text after
    // `<<` is evaluated only when the check fails, which is when there is an error to read. The
    // other file tests use the same pattern.
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, home.canonical("s-basic"));
    // Compared byte for byte, so a change in key order or in line endings shows up here as well.
    EXPECT_EQ(test::read_file(*path), home.golden("s-basic"));
    // Said once: converting the transcript again logs nothing more.
    ASSERT_TRUE(converter_utils::convert_to_canonical_file(source, "s-basic", std::nullopt).has_value());

    // Line numbers count every line, the blank one included.
    const auto logged = test::provider_log(home.root());
    // The entries are indexed below, hence ASSERT. The count covers both runs: two lines that did
    // not parse, one that parsed but had no uuid, and one note about an unknown kind. A message
    // repeated by the second run would raise it.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0].level, "WARN");
    // Only the beginning is fixed. What follows the colon is the reason the parse failed, and
    // pinning it would tie the test to that wording.
    EXPECT_TRUE(logged[0].message.starts_with("Failed to parse line 3 of " + source.string() + ": ")) << logged[0].message;
    EXPECT_TRUE(logged[1].message.starts_with("Failed to parse line 5 of " + source.string() + ": ")) << logged[1].message;
    EXPECT_EQ(logged[2], (LogLine{"WARN", "Failed to convert line 12 of " + source.string() + ": Missing uuid in Claude entry"}));
    // The capital U matters: kinds are compared exactly, so `User` is not `user`. The note names
    // the kind and the file but no line, since it speaks for the whole transcript, and it comes
    // after the warnings about single lines.
    EXPECT_EQ(logged[3].message, "Skipped lines of unknown kind \"User\" in " + (home.project() / "s-basic.jsonl").string());
}

TEST(ConvertToCanonicalFile, KindsBesideTheConversationPassSilentlyAndAnUnknownOneIsNotedOncePerTranscript) {
    const FixtureHome home;
    // The folder is spliced in without JSON escaping, so the path must contain no quote or
    // backslash.
    const std::string envelope = R"("sessionId":"s-kinds","timestamp":"2026-01-02T10:00:00.020Z","cwd":")" + home.cwd() + R"(")";
    // The newline is a separate ordinary literal, because `\n` inside the raw string would be a
    // backslash and an n. The two literals are joined before the `+` is applied.
    std::string lines = R"({"type":"user","uuid":"u1",)" + envelope + R"(,"message":{"role":"user","content":"hi"}})" "\n";
    // Eighteen kinds that must pass without a note, then one unknown kind given twice. With the
    // duplicated-key line further down, `hologram` is met three times in one conversion and six
    // times over both runs.
    for (const char* kind : {"queue-operation", "progress", "attachment", "custom-title", "ai-title", "last-prompt", "tag",
                             "permission-mode", "mode", "pr-link", "content-replacement", "file-history-snapshot",
                             "cost-state", "tools-used", "call-started", "atis-latch", "api-request", "api-request-blob",
                             "hologram", "hologram"}) {
        // These lines have no uuid, yet no warning about a missing one is expected. The kind
        // therefore has to be decided before the ids are checked.
        lines += R"({"type":")" + std::string(kind) + R"(",)" + envelope + R"(,"content":"x"})" "\n";
    }
    // The same kind given as a duplicated key goes the strict way: it is noted the same.
    lines += R"({"type":"hologram","type":"hologram",)" + envelope + "}\n";
    const auto source = home.project() / "s-kinds.jsonl";
    test::write_file(source, lines);
    // The second run checks that the note is remembered from one conversion to the next and not
    // just within one.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(converter_utils::convert_to_canonical_file(source, "s-kinds", std::nullopt).has_value());
    }
    // The whole log is compared, so an entry for one of the known kinds would fail the test too.
    EXPECT_EQ(test::provider_log(home.root()),
              (std::vector<LogLine>{{"DEBUG", "Skipped lines of unknown kind \"hologram\" in " + source.string()}}));
}

// A fork (or an older resume) repeats replies of the session it came from: their usage counts
// there, once, while the lines stay.
TEST(ConvertToCanonicalFile, AReplyAnEarlierSessionHoldsIsCountedThereOnly) {
    const FixtureHome home;
    // `session` is the sessionId written in the line, which need not be the session whose file
    // holds it. `id` fills both the request id and the message id, so two lines with the same `id`
    // are the same reply although their uuids differ. `extra` goes in before the message and
    // brings its own leading comma.
    const auto reply = [&](const std::string& session, const std::string& uuid, const std::string& id,
                           const std::string& extra) {
        return R"({"type":"assistant","uuid":")" + uuid + R"(","sessionId":")" + session +
               R"(","timestamp":"2026-01-02T10:00:00.020Z","cwd":")" + home.cwd() + R"(","requestId":"req_)" + id +
               R"(")" + extra + R"(,"message":{"id":"msg_)" + id +
               R"(","role":"assistant","content":"ok","usage":{"cache_read_input_tokens":12000}}})" "\n";
    };
    // The origin holds replies 1 and 2 and must be on disk before the sessions that repeat them
    // are converted. It is itself converted only at the end, so the decision for the others has to
    // come from this transcript and not from a canonical file made of it.
    test::write_file(home.project() / "s-first.jsonl", reply("s-first", "a1", "1", "") + reply("s-first", "a2", "2", ""));
    const struct {
        const char* session;
        std::string lines;
        // In s-fork, f1 repeats reply 1, which s-first holds, so false; f2 is reply 3, which is
        // new, so true. In s-copy the link is the line's own sessionId s-first, and reply 2 is
        // found there. The last two sessions repeat reply 1 as well, but do not name s-first in a
        // form that is followed, so they count it themselves.
        std::vector<bool> counted;  // per reply line
    } cases[] = {
        // A fork names its origin.
        {"s-fork",
         reply("s-fork", "f1", "1", R"(,"forkedFrom":{"sessionId":"s-first","messageUuid":"a1"})") + reply("s-fork", "f2", "3", ""),
         {false, true}},
        // A copied line keeps its origin's id.
        {"s-copy", reply("s-first", "c1", "2", "") + reply("s-copy", "c2", "4", ""), {false, true}},
        // An origin that is gone, or whose id is no file name, takes nothing.
        {"s-gone", reply("s-gone", "g1", "1", R"(,"forkedFrom":{"sessionId":"s-none","messageUuid":"a1"})"), {true}},
        {"s-odd", reply("s-odd", "o1", "1", R"(,"forkedFrom":{"sessionId":"../-work-myproj/s-first","messageUuid":"a1"})"), {true}},
    };
    for (const auto& c : cases) {
        const auto source = home.project() / (std::string(c.session) + ".jsonl");
        test::write_file(source, c.lines);
        const auto path = converter_utils::convert_to_canonical_file(source, c.session, std::nullopt);
        ASSERT_TRUE(path.has_value()) << c.session << ": " << path.error();
        std::vector<bool> counted;
        const std::string text = test::read_file(*path);
        for (const auto written : tessaroke::common::split_lines(text)) {
            // The closing quote is part of the search: `usage"` matches the key `"usage"` but not
            // `"usageCountedIn"`, which a line carries when its usage has been taken out.
            counted.push_back(written.find("usage\"") != std::string_view::npos);
            if (!counted.back()) {
                // A line that gave up its usage must say where it is counted; otherwise a
                // session's total would be short with no trace of why.
                EXPECT_NE(written.find(R"("usageCountedIn":"s-first")"), std::string_view::npos) << c.session << ": " << written;
            }
        }
        // Comparing the lists also compares their lengths, so a repeated reply whose whole line
        // had been dropped would fail here.
        EXPECT_EQ(counted, c.counted) << c.session;
    }
    // The origin itself keeps its usage.
    const auto first = converter_utils::convert_to_canonical_file(home.project() / "s-first.jsonl", "s-first", std::nullopt);
    ASSERT_TRUE(first.has_value());
    const std::string text = test::read_file(*first);
    // Being copied elsewhere must change nothing for the origin: both of its lines are there, and
    // neither points to another session.
    EXPECT_EQ(tessaroke::common::split_lines(text).size(), 2u);
    EXPECT_EQ(text.find("usageCountedIn"), std::string::npos);
}

// What the tool wrote on the person's side stays visible, apart from what the person typed; a
// block that does not read is said once, with its file and line.
TEST(ConvertToCanonicalFile, TheToolsTextsAndTheQueueStandApartFromThePrompts) {
    const FixtureHome home;
    const std::string envelope = R"("sessionId":"s-queue","timestamp":"2026-01-02T10:00:00.020Z","cwd":")" + home.cwd() + R"(")";
    // With empty content the key is left out altogether. That is the form used below for dequeue,
    // remove and popAll, so the text such a record concerns can only be worked out from the
    // enqueue records before it.
    const auto queue = [&](const std::string& operation, const std::string& content) {
        return R"({"type":"queue-operation","operation":")" + operation + R"(","timestamp":"2026-01-02T10:00:01.000Z","sessionId":"s-queue")" +
               (content.empty() ? std::string() : R"(,"content":")" + content + R"(")") + "}\n";
    };
    const auto source = home.project() / "s-queue.jsonl";
    // Two texts go into the queue; dequeue takes `also lint`, and prompt u2 then repeats it, so it
    // is not written a second time. remove and popAll concern `and test` and `deploy`, which no
    // prompt holds, so each of those gets a meta line of its own. The assistant line is the ninth:
    // prompt, three queue records, prompt, three queue records, then the reply.
    test::write_file(
        source,
        R"({"type":"user","uuid":"u1",)" + envelope +
            R"(,"message":{"role":"user","content":[{"type":"text","text":"<ide_opened_file>The user opened a.ts</ide_opened_file>"},{"type":"text","text":"fix it"}]}})" "\n" +
            queue("enqueue", "also lint") + queue("enqueue", "and test") + queue("dequeue", "") +
            R"({"type":"user","uuid":"u2",)" + envelope + R"(,"message":{"role":"user","content":"also lint"}})" "\n" +
            queue("remove", "") + queue("enqueue", "deploy") + queue("popAll", "") +
            R"({"type":"assistant","uuid":"a1",)" + envelope +
            R"(,"message":{"role":"assistant","content":[{"type":"tool_use","name":"Read","input":{}},{"type":"text","text":"ok"}]}})" "\n");
    const auto path = converter_utils::convert_to_canonical_file(source, "s-queue", std::nullopt);
    ASSERT_TRUE(path.has_value()) << path.error();
    std::vector<std::string> seen;  // type, isMeta and text of each line
    const std::string text = test::read_file(*path);
    for (const auto written : tessaroke::common::split_lines(text)) {
        const auto line = nlohmann::json::parse(written);
        const auto& content = line["message"]["content"];
        // The extra `meta` shows that the key isMeta is present, so `meta meta:` has both signs
        // and plain `user:` has neither. For a block list the last block stands for the line; `?`
        // would reveal one without text.
        seen.push_back(line["type"].get<std::string>() + (line.contains("isMeta") ? " meta: " : ": ") +
                       (content.is_string() ? content.get<std::string>() : content.back().value("text", std::string("?"))));
    }
    // The first transcript line gives two canonical lines, because its first block is the tool's
    // text and its second the person's. Kept together, the tool's words would look typed.
    EXPECT_EQ(seen, (std::vector<std::string>{"meta meta: <ide_opened_file>The user opened a.ts</ide_opened_file>",
                                              "user: fix it", "user: also lint", "meta meta: and test",
                                              "meta meta: deploy", "assistant: ok"}));
    ASSERT_TRUE(converter_utils::convert_to_canonical_file(source, "s-queue", std::nullopt).has_value());
    // One warning for two conversions. Blocks are numbered from 1 within their line: the tool_use
    // without an id is the first block, and the text block after it is kept.
    EXPECT_EQ(test::provider_log(home.root()),
              (std::vector<LogLine>{{"WARN", "Left out a content block of line 9 of " + source.string() +
                                                 ": block 1: missing field `id`"}}));
}

// Two transcripts that copied one reply from each other count it once, in the session whose id
// sorts first, whichever is converted first.
TEST(ConvertToCanonicalFile, TranscriptsNamingEachOtherCountAReplyOnce) {
    for (const bool second_first : {false, true}) {
        // A fresh home for each order keeps the canonical files and the log of the first order
        // from influencing the second.
        const FixtureHome home;
        // `named` is the other session, so each file holds a line with a foreign sessionId. Both
        // lines carry msg_5 and req_5, which makes them one reply.
        const auto reply = [&](const std::string& named) {
            return R"({"type":"assistant","uuid":"a-)" + named + R"(","sessionId":")" + named +
                   R"(","timestamp":"2026-01-02T10:00:00.020Z","cwd":")" + home.cwd() +
                   R"(","requestId":"req_5","message":{"id":"msg_5","role":"assistant","content":"ok","usage":{"output_tokens":7}}})" "\n";
        };
        // Each file points at the other as the origin. Following that alone, each would hand the
        // count to the other and the reply would be counted nowhere, so a fixed order of the ids
        // has to break the tie: s-m1 sorts before s-m2 and keeps it.
        test::write_file(home.project() / "s-m1.jsonl", reply("s-m2"));
        test::write_file(home.project() / "s-m2.jsonl", reply("s-m1"));
        std::vector<std::string> order = {"s-m1", "s-m2"};
        if (second_first) {
            std::swap(order[0], order[1]);
        }
        std::map<std::string, bool> counted;
        for (const auto& session : order) {
            const auto path = converter_utils::convert_to_canonical_file(home.project() / (session + ".jsonl"), session, std::nullopt);
            ASSERT_TRUE(path.has_value()) << path.error();
            // The name occurs in these lines only inside usage, so finding it means that this
            // session kept the count.
            counted[session] = test::read_file(*path).find("output_tokens") != std::string::npos;
        }
        EXPECT_EQ(counted, (std::map<std::string, bool>{{"s-m1", true}, {"s-m2", false}})) << second_first;
    }
}

// Sessions the real Claude Code wrote against a scripted model: the canonical files count what
// the model sent, each reply once, sub-agents included, and each failed call as a failed reply.
TEST(ConvertToCanonicalFile, RecordedSessionsCountWhatTheModelSent) {
    const tessaroke::testing::TempHome home;
    const auto recorded = std::filesystem::path(TESSAROKE_FIXTURES) / "recorded" / "claude";
    // The recording is copied first, so that conversion works on the copy and not on the shared
    // fixtures.
    std::filesystem::copy(recorded / ".claude", home.root() / ".claude", std::filesystem::copy_options::recursive);
    const auto expected = nlohmann::json::parse(test::read_file(recorded / "expected.json"));
    const auto project = home.root() / ".claude" / "projects" / "-home-user-work-app";
    for (const auto& [session, totals] : expected["sessions"].items()) {
        SCOPED_TRACE(session);
        const auto path = converter_utils::convert_to_canonical_file(project / (session + ".jsonl"), session, std::nullopt);
        ASSERT_TRUE(path.has_value()) << path.error();
        // A reply may be spread over several lines that repeat its usage. Assigning to its key
        // replaces the earlier figures, so a reply of three lines adds its tokens once and not
        // three times.
        std::map<std::string, nlohmann::json> replies;  // the last usage of each reply
        std::uint64_t failed = 0;
        const std::string text = test::read_file(*path);
        for (const auto written : tessaroke::common::split_lines(text)) {
            const auto line = nlohmann::json::parse(written);
            const auto metadata = line.value("providerMetadata", nlohmann::json::object());
            // A failed call is recognized by this key alone, whatever the type of its line. Such
            // lines are written as meta, so the usage check below passes them by and they do not
            // count as replies.
            failed += metadata.contains("error") ? 1 : 0;
            if (line["type"] == "assistant" && line["message"].contains("usage")) {
                // The newline keeps the two ids apart: without it, `ab` with `c` would give the
                // same key as `a` with `bc`. An absent id becomes an empty part, so replies with
                // neither id would share one key.
                replies[metadata.value("messageId", std::string()) + "\n" + line.value("requestId", std::string())] =
                    line["message"]["usage"];
            }
        }
        // All four names are present from the start, so each sum is compared even for a session
        // without replies, where zero is the result.
        std::map<std::string, std::uint64_t> sums{{"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_write", 0}};
        for (const auto& [key, usage] : replies) {
            // A counter that is absent from the usage counts as zero.
            sums["input"] += usage.value("input_tokens", 0u);
            sums["output"] += usage.value("output_tokens", 0u);
            sums["cache_read"] += usage.value("cache_read_input_tokens", 0u);
            sums["cache_write"] += usage.value("cache_creation_input_tokens", 0u);
        }
        for (const auto& [name, sum] : sums) {
            EXPECT_EQ(sum, totals[name].get<std::uint64_t>()) << name;
        }
        // Checked besides the sums, because a lost reply with no tokens would leave all four of
        // them unchanged.
        EXPECT_EQ(replies.size(), totals["replies"].get<std::size_t>());
        EXPECT_EQ(failed, totals["failed_requests"].get<std::uint64_t>());
    }
}

TEST(ConvertToCanonicalFile, PlaceholdersAreCountedOnceForTheFile) {
    const FixtureHome home;
    const std::string envelope =
        R"("timestamp":"2026-01-02T10:00:00.020Z","sessionId":"s-shots","cwd":")" + home.cwd() + R"(")";
    // The two images sit at different depths, one directly in the message of u4 and one inside the
    // tool result of u5. Both must reach the same counter, which is why the log expects 2 blocks
    // in a single entry and not an entry for each line.
    test::write_file(
        home.project() / "s-shots.jsonl",
        R"({"type":"user","uuid":"u4",)" + envelope +
            R"(,"message":{"role":"user","content":[{"type":"text","text":"why?"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}]}})"
            "\n"
            R"({"type":"user","uuid":"u5",)" + envelope +
            R"(,"message":{"role":"user","content":[{"tool_use_id":"toolu_3","type":"tool_result","content":[{"type":"text","text":"Read 1 image"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}]}]}})"
            "\n");
    const auto path = converter_utils::convert_to_canonical_file(home.project() / "s-shots.jsonl", "s-shots", std::nullopt);
    ASSERT_TRUE(path.has_value()) << path.error();
    const std::string written = test::read_file(*path);
    EXPECT_NE(written.find(R"("content":[{"type":"text","text":"why?"},{"type":"text","text":"[Image: image/png, 0.0 KB]"}])"),
              std::string::npos)
        << written;
    // Inside a tool result the placeholder is joined to the text by a newline instead of becoming
    // a block. In the raw string `\n` is the two-character JSON escape, just as it stands in the
    // written file.
    EXPECT_NE(written.find(R"({"type":"tool_result","tool_use_id":"toolu_3","content":"Read 1 image\n[Image: image/png, 0.0 KB]"})"),
              std::string::npos)
        << written;
    EXPECT_EQ(test::provider_log(home.root()),
              (std::vector<LogLine>{{"INFO", "Wrote placeholders for 2 content blocks without a canonical form (images, "
                                             "documents, ...) of session s-shots"}}));
}

TEST(ConvertToCanonicalFile, InsertsEachSideTranscriptOnceAfterItsFirstNamingLine) {
    // Beside the transcript, then in <session id>/subagents/; missing ones, further levels,
    // lines that do not convert and unsafe ids insert nothing.
    const FixtureHome home;
    const auto path = converter_utils::convert_to_canonical_file(home.project() / "s-agents.jsonl", "s-agents", std::nullopt);
    ASSERT_TRUE(path.has_value()) << path.error();
    // The golden file fixes the places of the inserted lines as well as their text, so a side
    // transcript put in twice or after a later line would show.
    EXPECT_EQ(test::read_file(*path), home.golden("s-agents"));
    // The complete log is expected, in this order. The unsafe id is quoted as it was found, and
    // side transcripts that do not exist leave no entry.
    EXPECT_EQ(test::provider_log(home.root()),
              (std::vector<LogLine>{{"WARN", R"(⚠ Ignoring side transcript with an unsafe agent id: "../evil")"},
                                    {"WARN", "Failed to convert line 11 of " + (home.project() / "s-agents.jsonl").string() +
                                                 ": Missing uuid in Claude entry"}}));
}

TEST(ConvertToCanonicalFile, AWorkflowRunsSubAgentIsFoldedInLikeTheOthers) {
    const FixtureHome home;
    const std::string envelope = R"("sessionId":"s-flow","timestamp":"2026-01-02T10:00:00.020Z","cwd":")" + home.cwd() + R"(")";
    const auto source = home.project() / "s-flow.jsonl";
    // The agent id w1 is the link to the side transcript. The folder run-1 is named nowhere in the
    // session's lines, so the file has to be found by its name within the workflow folders.
    test::write_file(source, R"({"type":"user","uuid":"u1",)" + envelope +
                                 R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"done"}]},"toolUseResult":{"agentId":"w1"}})" "\n" +
                                 R"({"type":"user","uuid":"u2",)" + envelope + R"(,"message":{"role":"user","content":"next"}})" "\n");
    test::write_file(home.project() / "s-flow" / "subagents" / "workflows" / "run-1" / "agent-w1.jsonl",
                     R"({"type":"assistant","uuid":"w-a1","isSidechain":true,)" + envelope +
                         R"(,"message":{"role":"assistant","content":"sub-agent work"}})" "\n");
    const auto path = converter_utils::convert_to_canonical_file(source, "s-flow", std::nullopt);
    ASSERT_TRUE(path.has_value()) << path.error();
    std::vector<std::string> uuids;
    const std::string text = test::read_file(*path);
    for (const auto written : tessaroke::common::split_lines(text)) {
        uuids.push_back(nlohmann::json::parse(written)["uuid"].get<std::string>());
    }
    // The sub-agent's line must stand directly after u1, which names the agent, and before u2.
    // Added at the end instead, it would lose its place in the conversation.
    EXPECT_EQ(uuids, (std::vector<std::string>{"u1", "w-a1", "u2"}));
}

TEST(ConvertToCanonicalFile, TheWorkingFolderComesFromTheLinesOrTheCallerElseAStandIn) {
    const FixtureHome home;
    const auto source = home.project() / "s-nocwd.jsonl";
    // Neither the transcript nor the caller gives a folder here. This must still succeed, with a
    // fixed folder name in place of the project's.
    const auto without = converter_utils::convert_to_canonical_file(source, "s-nocwd", std::nullopt);
    ASSERT_TRUE(without.has_value()) << without.error();
    EXPECT_EQ(*without, home.root() / ".tessaroke" / "sessions" / "claude-code" / "unknown-folder" / "s-nocwd.jsonl");

    const auto with = converter_utils::convert_to_canonical_file(source, "s-nocwd", home.cwd());
    ASSERT_TRUE(with.has_value()) << with.error();
    // The same transcript, unchanged, now lands in the project's usual place, because the folder
    // came from the caller.
    EXPECT_EQ(*with, home.canonical("s-nocwd"));
    const std::string written = test::read_file(*with);
    // Counting newlines instead of lines also requires that the single line is properly ended.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);

    // Nothing that converts, but a place to go: an empty file.
    test::write_file(home.project() / "s-quiet.jsonl", R"({"type":"summary","summary":"s"})" "\n");
    // A summary converts on its own with an empty time, yet a transcript that holds nothing else
    // writes no line. That is a success with an empty file, not an error. The folder has to come
    // from the caller, since the summary gives none.
    const auto quiet = converter_utils::convert_to_canonical_file(home.project() / "s-quiet.jsonl", "s-quiet", home.cwd());
    ASSERT_TRUE(quiet.has_value()) << quiet.error();
    EXPECT_EQ(test::read_file(*quiet), "");
}

TEST(ConvertToCanonicalFile, TheFirstWorkingFolderOfAnyRecordDecidesThePlace) {
    const FixtureHome home;
    // Both folders exist, so the choice between them rests on their order in the transcript.
    std::filesystem::create_directories(home.root() / "first");
    std::filesystem::create_directories(home.root() / "second");
    const std::string first = (home.root() / "first").string();
    const std::string second = (home.root() / "second").string();
    // The first folder stands on a system line without uuid, timestamp or session id, which has no
    // canonical form of its own. It must count all the same, so the search has to look at the
    // records as read and not just at the converted lines. The folder on the user line after it
    // comes too late.
    test::write_file(home.project() / "s-moves.jsonl",
                     R"({"type":"user","uuid":"u1","timestamp":"t","sessionId":"x","message":{"role":"user","content":"a"}})" "\n"
                     R"({"type":"system","cwd":")" + first + R"("})" "\n"
                     R"({"type":"user","uuid":"u2","timestamp":"t","sessionId":"x","cwd":")" + second +
                         R"(","message":{"role":"user","content":"b"}})");
    const auto path = converter_utils::convert_to_canonical_file(home.project() / "s-moves.jsonl", "s-moves", std::nullopt);
    ASSERT_TRUE(path.has_value()) << path.error();
    // The file is named after the session id passed in, s-moves, although the lines themselves say
    // x.
    EXPECT_EQ(*path, home.root() / ".tessaroke/sessions/claude-code/first/s-moves.jsonl");

    const auto unreadable = converter_utils::convert_to_canonical_file(home.project() / "missing.jsonl", "m", home.cwd());
    // An error may be read only from a failed result, hence ASSERT. The caller's folder does not
    // turn a missing transcript into an empty canonical file, unlike the quiet transcript in the
    // test above. The expected text is the system's own and does not contain the path.
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), "No such file or directory");
}

}  // namespace
}  // namespace tessaroke::providers::claude
