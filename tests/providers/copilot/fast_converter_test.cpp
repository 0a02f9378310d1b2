/*
 * Holds the fast converter to the results of the tree-built one, which serves as the reference, so
 * no expected text is written out here. The first test gives both the same single events, output
 * so far and conversion state, and compares the bytes and the state afterwards, or checks that a
 * declined event left both untouched. The second builds a long log from the same forms, reads it
 * once in pieces from a file and once whole from memory, and compares the text and the progress of
 * the two readings.
 */
#include "providers/copilot/fast_converter.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "providers/common/line_pieces.h"
#include "providers/copilot/converter.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::copilot {
namespace {

using Path = std::filesystem::path;

// Builds an event line around fixed ids and a fixed time. All parts are pasted in as raw JSON
// without escaping, so a row can put escapes into the type or something other than an object into
// data. `extra` goes between parentId and data and must bring its own leading comma, as in
// ,"agentId":"a1".
std::string event(const std::string& type, const std::string& data, const std::string& extra = "") {
    return R"({"type":")" + type + R"(","id":"e7","timestamp":"2026-06-30T10:00:00.000Z","parentId":"e6")" + extra +
           R"(,"data":)" + data + "}";
}

// Fast means that read_event takes the line and append_lines writes it. With Converter the line is
// read but append_lines returns false, and with Unread read_event itself gives no value. The tree
// parser must accept the line in all three cases.
enum class Way { Fast, Converter, Unread };  // how the fast reader takes the line

// One event form, the way it has to take and the state it meets. The expected output is not
// stored, since the converter produces it during the test.
struct Case {
    const char* name;
    std::string line;
    Way way;
    // This flag and the next fill a ConversionState in this order. They let a row show that an
    // event changes the state or leaves it alone, such as the resume row, which starts with the
    // flag set.
    bool had_output = false;  // the segment's messages had output counts before this event
    bool records = false;     // a usage record came before this event
};

// Every branch of the fast writer beside its tree-built twin, and the forms it leaves to it.
std::vector<Case> cases() {
    // Leaves out the braces so that rows can add members after the call id and the name. Such a
    // row writes "{" in front and closes the object itself.
    const std::string start = R"("toolCallId":"c1","toolName":"bash")";
    // The order matters in one place: the log test takes the row at index 7, the full assistant
    // message, as its last line, so a row added before it changes that test. Several numbers are
    // chosen for their size or form: 5000000000 does not fit in 32 bits, 18446744073709551615 is
    // the largest unsigned 64-bit value, and 1e3 and 1.5 are not plain whole numbers. Near twins
    // mark where the fast way ends, such as arguments given as an object and as text.
    return {
        {"user text with escapes, raw U+2028 and an emoji",
         event("user.message", "{\"content\":\"a \\\"q\\\" \\\\ \\t \\u0001 \xe2\x80\xa8 \xc3\xa9 \xf0\x9f\x98\x80 \\ud83d\\ude00\"}"), Way::Fast},
        {"user without content", event("user.message", "{}"), Way::Fast},
        {"user content not a text", event("user.message", R"({"content":[1]})"), Way::Fast},
        {"data not an object", event("user.message", "\"x\""), Way::Fast},
        {"sub-agent work", event("user.message", R"({"content":"s"})", R"(,"agentId":"a1")"), Way::Fast},
        {"an agent id that is no text", event("user.message", R"({"content":"s"})", R"(,"agentId":7)"), Way::Fast},
        {"no parent, other members",
         R"({"type":"user.message","id":"e8","timestamp":"t","parentId":null,"extra":{"b":1},"data":{"content":"s"}})",
         Way::Fast},
        {"assistant in full",
         event("assistant.message",
               R"({"messageId":"m","content":"Done.","model":"gpt-5","reasoningText":"Think.","outputTokens":42,"intentionSummary":"i"})"),
         Way::Fast},
        {"assistant reasoning only, huge count",
         event("assistant.message", R"({"content":"","reasoningText":"Think.","outputTokens":5000000000})"), Way::Fast},
        {"assistant text key, negative count", event("assistant.message", R"({"text":"hi","outputTokens":-3})"),
         Way::Fast, true},
        {"assistant content null over text, count not whole",
         event("assistant.message", R"({"content":null,"text":"hi","outputTokens":1.5,"intentionSummary":3})"),
         Way::Fast, true},
        {"assistant empty reasoning", event("assistant.message", R"({"content":"x","reasoningText":"","model":7})"),
         Way::Fast},
        {"tool start, arguments unsorted with numbers",
         event("tool.execution_start",
               "{" + start +
                   R"(,"arguments":{"z":[1.5,1e3,-0.5,{"y":null,"x":true}],"a":"é","m":18446744073709551615,"n":-7},"toolTitle":"t"})"),
         Way::Fast},
        {"tool start, callId, name and intention",
         event("tool.execution_start", R"({"callId":"c2","name":"view","arguments":{},"intentionSummary":"x"})"),
         Way::Fast},
        {"tool start without arguments, call id not a text",
         event("tool.execution_start", R"({"toolCallId":7,"toolName":"x"})"), Way::Fast},
        {"tool start, arguments null", event("tool.execution_start", "{" + start + R"(,"arguments":null})"), Way::Fast},
        {"tool start, arguments as JSON text",
         event("tool.execution_start", "{" + start + R"(,"arguments":"{\"b\":1,\"a\":2}"})"), Way::Converter},
        {"tool start, arguments as plain text", event("tool.execution_start", "{" + start + R"(,"arguments":"ls"})"),
         Way::Converter},
        {"tool start without a name", event("tool.execution_start", R"({"toolCallId":"c1"})"), Way::Converter},
        {"result content", event("tool.execution_complete", R"({"toolCallId":"c1","success":true,"result":{"content":"ok"}})"),
         Way::Fast},
        {"result as text, sub-agent",
         event("tool.execution_complete", R"({"callId":"c1","result":"ok"})", R"(,"agentId":"a")"), Way::Fast},
        {"result empty, success not a flag",
         event("tool.execution_complete", R"({"toolCallId":"c1","success":"no","result":""})"), Way::Fast},
        {"no result", event("tool.execution_complete", R"({"toolCallId":"c1","success":true})"), Way::Fast},
        {"failed with only an error",
         event("tool.execution_complete", R"({"toolCallId":"c1","success":false,"error":{"message":"exit 1"}})"),
         Way::Fast},
        {"failed with result content and error",
         event("tool.execution_complete",
               R"({"toolCallId":"c1","success":false,"result":{"content":"boom"},"error":{"message":"x"}})"),
         Way::Fast},
        {"failed with empty content and error",
         event("tool.execution_complete",
               R"({"toolCallId":"c1","success":false,"result":{"content":""},"error":{"message":"x"}})"),
         Way::Fast},
        {"failed with a text result", event("tool.execution_complete", R"({"toolCallId":"c1","success":false,"result":"r"})"),
         Way::Fast},
        {"failed with nothing", event("tool.execution_complete", R"({"toolCallId":"c1","success":false})"), Way::Fast},
        {"a shell command that exited with 1",
         event("tool.execution_complete",
               R"({"toolCallId":"c1","success":true,"result":{"content":"boom"},"shellExecution":{"exitCode":1}})"),
         Way::Fast},
        {"a shell command whose exit code is a text",
         event("tool.execution_complete", R"({"toolCallId":"c1","success":true,"result":"x","shellExecution":{"exitCode":" 3"}})"),
         Way::Fast},
        {"a shell command that exited with 0",
         event("tool.execution_complete", R"({"toolCallId":"c1","success":true,"result":"ok","shellExecution":{"exitCode":0}})"),
         Way::Fast},
        {"a failed reply", event("session.error", R"({"errorType":"model","message":"m","statusCode":503})"),
         Way::Converter},
        {"a usage record", event("session.usage_record", R"({"usage":{"model":"m","inputTokens":9,"outputTokens":2}})"),
         Way::Converter, true},
        {"a reply after a usage record",
         event("assistant.message", R"({"content":"x","outputTokens":4})"), Way::Fast, true, true},
        {"failed with a result object only",
         event("tool.execution_complete", R"({"toolCallId":"c1","success":false,"result":{"b":1,"a":[2]}})"),
         Way::Converter},
        {"result content not a text",
         event("tool.execution_complete", R"({"toolCallId":"c1","result":{"content":{"b":1,"a":2}}})"), Way::Converter},
        {"result object without content", event("tool.execution_complete", R"({"toolCallId":"c1","result":{"x":1}})"),
         Way::Converter},
        {"result null", event("tool.execution_complete", R"({"toolCallId":"c1","result":null})"), Way::Converter},
        {"result without a call id", event("tool.execution_complete", R"({"toolCallId":"","result":"ok"})"),
         Way::Converter},
        {"assistant reply and reasoning, sub-agent",
         event("assistant.message", R"({"content":"Yes.","reasoningText":"Hm.","outputTokens":3})", R"(,"agentId":"a1")"),
         Way::Fast},
        {"unknown kind", event("hook.start", R"({"hookName":"x"})"), Way::Fast},
        {"turn start", event("assistant.turn_start", R"({"turnId":"0"})"), Way::Fast},
        {"turn end of a sub-agent", event("assistant.turn_end", R"({"turnId":"0"})", R"(,"agentId":"a1")"), Way::Fast},
        {"turn data unsorted, nested, with numbers and escapes",
         event("assistant.turn_start",
               R"({"z":[1.5,1e3,-0.5,{"y":null,"x":true}],"a":"q\"\u00e9\n","m":18446744073709551615,"n":-7})"),
         Way::Fast},
        {"turn data naming its own kind", event("assistant.turn_end", R"({"copilot_type":"x","turnId":"1"})"),
         Way::Fast},
        {"turn data not an object", event("assistant.turn_start", "[1]"), Way::Fast},
        {"turn data with a name that needs escapes", event("assistant.turn_start", R"({"a\"b":1})"), Way::Converter},
        {"model change", event("session.model_change", R"({"newModel":"gpt-5","previousModel":"x"})"), Way::Fast},
        {"model change to no text", event("session.model_change", R"({"newModel":5})"), Way::Fast},
        {"model change naming no model", event("session.model_change", "{}"), Way::Fast},
        {"unknown kind with text", event("subagent.started", R"({"text":"t","agentName":"explore"})"), Way::Fast},
        {"unknown kind named in UTF-8", event("s\xc3\xa9" "ance", R"({"content":"c"})"), Way::Fast},
        {"unknown kind that needs escapes", event("we\\\"ird", "{}"), Way::Converter},
        {"a resume starts the totals again", event("session.resume", R"({"eventCount":3})"), Way::Fast, true},
        {"start", event("session.start", R"({"sessionId":"s","version":1})"), Way::Converter},
        {"note", event("session.info", R"({"infoType":"model","message":"m"})"), Way::Converter},
        {"abort", event("abort", R"({"reason":"user"})"), Way::Converter},
        {"shutdown", event("session.shutdown", R"({"modelMetrics":{}})"), Way::Converter, true},
        {"compaction", event("session.compaction_complete", R"({"success":true,"summaryContent":"s"})"),
         Way::Converter},
        {"a name given twice", event("user.message", R"({"content":"a","content":"b"})"), Way::Unread},
        {"a lone surrogate", event("user.message", R"({"content":"\ud83d"})"), Way::Unread},
        {"minus zero", event("user.message", R"({"n":-0,"content":"a"})"), Way::Unread},
    };
}

// Tries each readable form with and without a folder and with three kinds of output before it, six
// runs in all. A row fails also when the fast writer takes a form that is marked for the
// converter, so widening the fast writer means changing the row's way as well.
TEST(CopilotFastLines, EachFormGivesTheConvertersBytesOrIsLeftToIt) {
    // What the output looked like before the event. An empty `out` does not by itself mean that
    // this is the first line, so the flag is passed separately.
    struct Before {
        std::string out;
        bool lines_before;
    };
    // The three starts are nothing written at all, lines written earlier but an empty buffer, and
    // a buffer that already holds text. The third also shows that the writers append and do not
    // overwrite.
    const Before befores[] = {{"", false}, {"", true}, {"{}", false}};
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        auto tree = parser::parse_event(c.line);
        // Checked for Unread rows too: a name given twice, a lone surrogate and minus zero are
        // refused by the fast reader only.
        ASSERT_TRUE(tree.has_value()) << tree.error();
        const auto view = fast_converter::read_event(c.line, 0);
        // An ASSERT, because the view is dereferenced in the loops below whenever it has a value.
        ASSERT_EQ(view.has_value(), c.way != Way::Unread);
        // An Unread row ends here, as there is no view to write from.
        if (!view) {
            continue;
        }
        for (const auto& cwd : {std::optional<std::string>("/w/app"), std::optional<std::string>()}) {
            for (const auto& before : befores) {
                // Built anew for each run. Conversion may change the state, so sharing one between
                // runs would let an earlier run decide what a later one gets.
                parser::ConversionState old_state{c.had_output, c.records};
                std::string expected = before.out;
                // The converter takes a list of events, here with the one event in it. Its text
                // and its final state are the reference for the fast writer.
                converter::append_canonical_lines({*tree}, "s1", cwd, old_state, expected, before.lines_before);
                // Starts from the same two flags as the converter's state, so any difference
                // afterwards comes from the writers.
                parser::ConversionState state{c.had_output, c.records};
                std::string got = before.out;
                const bool written = fast_converter::append_lines(*view, "s1", cwd, state, got, before.lines_before);
                // Compared in both directions, so it also catches a form that is declined although
                // its row says Fast.
                EXPECT_EQ(written, c.way == Way::Fast);
                if (written) {
                    EXPECT_EQ(got, expected);
                    // Equal bytes are not enough. The state reaches later events, for instance a
                    // shutdown whose output total depends on whether messages had counts, so a
                    // wrong flag would show only further down the log.
                    EXPECT_EQ(state, old_state);
                } else {
                    // Declining must have no effect at all. Half a line left in the buffer would
                    // stand in front of whatever the converter then writes for the same event.
                    EXPECT_EQ(got, before.out);
                    // The flags must also be as they were, so that the converter can start on the
                    // event as if the fast writer had not been asked.
                    EXPECT_EQ(state, (parser::ConversionState{c.had_output, c.records}));
                }
            }
        }
    }
    // A working folder that is not UTF-8 leaves the line to the converter, which refuses it.
    const auto view = fast_converter::read_event(event("user.message", "{}"), 0);
    // An empty user message is a form the fast writer takes, as a row above shows, so the folder
    // alone can be the cause of the refusal below.
    ASSERT_TRUE(view.has_value());
    parser::ConversionState state;
    std::string out;
    // The byte 0xff does not occur in UTF-8, so this folder cannot be written as JSON text.
    EXPECT_FALSE(fast_converter::append_lines(*view, "s1", std::string("/w/\xff"), state, out, false));
    EXPECT_TRUE(out.empty());
}

// Gives the test a home folder of its own to put a log in.
class CopilotFastLog : public ::testing::Test {
protected:
    // The parser is given the ".copilot" folder under the same root, so the path has to stay below
    // it. The folder "s" has the same name as the session id in the generated log.
    Path log() const { return home_.root() / ".copilot" / "session-state" / "s" / "events.jsonl"; }

    tessaroke::testing::TempHome home_;
};

// A log of every form above, each line ending in "\r\n" or "\n", with a bad line, padding and the
// tool's other kinds between them, where the pieces the log is read in are cut inside lines at
// awkward places: at a line's start and end, between "\r" and "\n", inside an escape and inside a
// character of several bytes.
std::string generated_log() {
    // The log begins with a session start that names the session and its folder.
    std::string log = event("session.start",
                            R"({"sessionId":"s","version":1,"producer":"p","copilotVersion":"1","startTime":"2026-06-30T10:00:00.000Z","context":{"cwd":"/w/app"}})") +
                      "\n";
    // One line with everything worth cutting: an escaped quote, a character of four bytes and
    // "\r\n" at the end.
    const std::string cut = event("user.message", "{\"content\":\"x\\\"y \xf0\x9f\x98\x80 z\"}") + "\r\n";
    // Each value is the number of the line's bytes that stay in the earlier piece. In order: none,
    // the first byte only, up to between the backslash and its quote, two of the emoji's four
    // bytes, everything but "\r\n", and everything but "\n".
    const std::vector<std::size_t> cuts{0, 1, cut.find('\\') + 1, cut.find('\xf0') + 2, cut.size() - 2, cut.size() - 1};
    // Counts on across calls of add_forms, so each call goes on in the table where the last one
    // stopped. The calls add more lines together than the table has rows, which brings every form
    // into the log.
    std::size_t line = 0;
    const auto add_forms = [&](std::size_t count) {
        const auto all = cases();
        for (std::size_t i = 0; i < count; ++i, ++line) {
            log += all[line % all.size()].line + (line % 3 == 0 ? "\r\n" : "\n");
            if (line % 17 == 5) {
                log += "{not an event\n";
            }
            if (line % 23 == 7) {
                // The zero bytes need a std::string with a length, since a plain literal would end
                // at the first of them. Spaces and an empty line follow.
                log += std::string(4, '\0') + "  \n\n";
            }
        }
    };
    for (const std::size_t at : cuts) {
        add_forms(60);
        // Filled up to the next piece's start less `at`, then the line to cut.
        const std::size_t piece = providers::common::line_pieces::kPieceBytes;
        // The filler is an ordinary user message, so the padding is itself converted and compared.
        const std::string filler_head = R"({"type":"user.message","id":"f","timestamp":"t","data":{"content":")";
        const std::string filler_tail = "\"}}\n";
        // With a log of two and a half pieces, the next start is at 3 * piece and the target is
        // `at` bytes before it. The line to cut then begins at the target, and its byte number
        // `at` is the first of the new piece.
        std::size_t target = (log.size() / piece + 1) * piece - at;
        // When the filler's fixed parts do not fit before the target, it moves on by one piece.
        // Without this step the unsigned subtraction below would wrap round to a huge length.
        if (target < log.size() + filler_head.size() + filler_tail.size()) {
            target += piece;
        }
        // The number of 'f' is what remains after the fixed parts, so the log is exactly `target`
        // bytes long afterwards. The filler's own newline is part of that sum.
        log += filler_head + std::string(target - log.size() - filler_head.size() - filler_tail.size(), 'f') +
               filler_tail;
        log += cut;
    }
    // Puts ordinary lines after the last cut, so that the reader has to carry on past it.
    add_forms(60);
    return log;
}

// Streams the log through convert_in_pieces and compares the result with parse_content on the same
// text, for both tail settings and three endings. No rule for the last line is spelled out here:
// the two readings only have to agree on it.
TEST_F(CopilotFastLog, ALogReadTheFastWayGivesTheWholeReadingsLines) {
    const std::string whole_log = generated_log();
    // The last two have no newline. The first of them is a whole event, and its first 40 bytes
    // break off inside the JSON.
    const std::string ends[] = {"", cases()[7].line, cases()[7].line.substr(0, 40)};  // a whole or a torn last line
    for (const auto tail : {parser::Tail::Wait, parser::Tail::TakeIfWhole}) {
        for (const auto& end : ends) {
            // The size is enough to tell the endings apart: 0, 40 or the length of the whole line.
            SCOPED_TRACE(std::to_string(end.size()) + (tail == parser::Tail::Wait ? " waiting" : " finished"));
            const std::string text = whole_log + end;
            tessaroke::testing::write_file(log(), text);
            const parser::CopilotParser reader(home_.root() / ".copilot");
            std::string got;
            // Both callbacks must be set before the sink is handed over. `write` only appends, so
            // `got` ends up as the pieces in the order they were delivered.
            parser::CopilotParser::LineSink sink;
            sink.open = [](const parser::ParsedSession&) -> Result<bool> { return true; };
            sink.write = [&](std::string_view piece) -> Result<void> {
                got += piece;
                return {};
            };
            // The result stays in scope for the whole round, since the reading below works on the
            // descriptor taken from it.
            auto fd = tessaroke::common::open_regular_file(log());
            ASSERT_TRUE(fd.has_value());
            // The same variable is passed to both readings in turn, and its value is not compared.
            std::size_t reported = 0;
            auto streamed = reader.convert_in_pieces(log(), fd->fd, tail, sink, reported);
            ASSERT_TRUE(streamed.has_value()) << streamed.error();
            // There are two layers to check: the outer one says that reading did not fail, the
            // inner one that it gave something. Both must hold before the progress is read.
            ASSERT_TRUE(streamed->has_value());
            // Uses the text from memory and the same tail, so cutting into pieces is what sets the
            // two readings apart.
            auto expected = reader.parse_content(log(), text, tail, reported);
            ASSERT_TRUE(expected.has_value()) << expected.error();
            EXPECT_EQ(got, expected->session.canonical_content);
            // A reader could write the right text and still stop at another place, so the bytes
            // consumed and the number of lines are compared as well.
            EXPECT_EQ((*streamed)->progress.consumed, expected->consumed);
            EXPECT_EQ((*streamed)->progress.lines, expected->lines);
            EXPECT_EQ((*streamed)->progress.session.end_time, expected->session.end_time);
            // The flag has to come through all pieces of the log, not just through a single event
            // as in the first test.
            EXPECT_EQ((*streamed)->progress.conversion.segment_has_output, expected->conversion.segment_has_output);
        }
    }
}

}  // namespace
}  // namespace tessaroke::providers::copilot
