/*
 * Checks how Gemini session files, whole JSON documents as well as line-by-line logs, become
 * canonical files of one JSON object per line. Most tests write a session under a fixture home,
 * run convert_to_canonical_file on it and read back what landed on disk, so placement, content and
 * logging are tested together. The recorded sessions instead go through the parser and
 * to_transcript in memory, and the shell outcome table calls its function directly. Session texts
 * carry the placeholders @CWD@ and @HASH@ and must pass through the home's fill before they are
 * written, because the converter places a session by the folder that its texts or the tool's own
 * files name.
 */
#include "providers/gemini/converter.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include "providers/gemini/gemini_fixture.h"

namespace tessaroke::providers::gemini::converter {
namespace {

using json = nlohmann::json;
using Path = std::filesystem::path;
using tessaroke::testing::read_file;
using tessaroke::testing::write_file;

// Gtest builds a new instance for each test, so home_ is shared only by the steps of one test.
// Within a test the loops over cases often rewrite the same source and canonical file, so a case
// must read its result before the next one runs.
class GeminiConverter : public ::testing::Test {
protected:
    // Where a session is expected once the converter has tied it to the home's working folder. A
    // session it cannot place goes under another parent folder, so comparing with this path also
    // tests the placement.
    Path canonical(const std::string& session_id) const { return home_.canonical(session_id); }

    // The canonical lines of the messages after a first one, in a session that names its folder
    // among its workspace folders.
    std::vector<json> convert_messages(const std::string& messages) {
        // The document says "sid" while the file and the id passed to the converter say
        // "session-x". The two differ on purpose in what they reach: "session-x" names the
        // canonical file, "sid" ends up in the lines.
        const Path file = home_.root() / "s" / "chats" / "session-x.json";
        write_file(file, home_.fill(R"({"sessionId":"sid","projectHash":"@HASH@","startTime":"a","lastUpdated":"b",)"
                                    R"("directories":["@CWD@"],"messages":[)"
                                    R"({"id":"u0","timestamp":"t0","type":"user","content":"first"},)" +
                                    messages + "]}"));
        const auto written = convert_to_canonical_file(file, "session-x");
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns a vector.
        EXPECT_TRUE(written.has_value()) << written.error();
        std::vector<json> lines;
        const std::string text = read_file(canonical("session-x"));
        for (const auto line : tessaroke::common::split_lines(text)) {
            lines.push_back(json::parse(line));
        }
        // Erasing begin() of an empty vector is undefined, so the expectation reports the failure
        // and the condition below keeps the helper from crashing on it.
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            lines.erase(lines.begin());
        }
        return lines;
    }

    test::FixtureHome home_;
};

TEST_F(GeminiConverter, FixturesGiveTheirGoldenFiles) {
    home_.install();
    // The slug folder's log names no path: only the folder's recorded root places it.
    for (const auto& file : {home_.tmp() / home_.hash() / "chats" / "session-2025-10-02T09-30-3f2a9c1b.json",
                             home_.tmp() / "app" / "chats" / "session-2026-06-01T08-00-7c1d2e3f.jsonl"}) {
        // The stem drops the extension of either format, and the same id then names both the
        // canonical file and the golden file to compare with.
        const std::string session_id = file.stem().string();
        const auto written = convert_to_canonical_file(file, session_id);
        ASSERT_TRUE(written.has_value()) << session_id << ": " << written.error();
        EXPECT_EQ(*written, canonical(session_id));
        // The texts are compared whole, not as parsed JSON, so a change in key order, spacing or
        // line ends breaks the golden files too.
        EXPECT_EQ(read_file(*written), home_.golden(session_id)) << session_id;
    }
}

// The table fixes the rule from each side: the tool must be run_shell_command, the words must
// start a line, the last such line wins, and a code other than 0 is a failure. In "Exit Code:
// 0\nError: x\nExit Code: 2\n" the lines give 0 and then 2, so the command failed. Text after the
// trailer, such as a Signal line, does not matter.
TEST(GeminiShellOutcome, OnlyTheTrailerOfAShellCommandTellsItFailed) {
    struct Case {
        const char* name;
        const char* tool;
        const char* output;
        bool failed;
    };
    const Case cases[] = {
        {"exit code 1", "run_shell_command", "Output: x\nExit Code: 1\nSignal: (none)", true},
        {"exit code 0", "run_shell_command", "Output: x\nExit Code: 0", false},
        {"no trailer", "run_shell_command", "Output: x", false},
        // The command printed such a line itself; the trailer after it is the tool's.
        {"the output says 1, the trailer 0", "run_shell_command", "Output: Exit Code: 1\nExit Code: 1\nExit Code: 0", false},
        {"the output says 0, the trailer 2", "run_shell_command", "Exit Code: 0\nError: x\nExit Code: 2\n", true},
        {"only at a line's start", "run_shell_command", "Output: see Exit Code: 3", false},
        {"another tool's output", "read_file", "Exit Code: 1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell_command_failed(c.tool, c.output), c.failed) << c.name;
    }
}

// A session today's tool wrote against a scripted model, with a sub-agent and a reply streamed
// line by line: every reply is counted once, and the command that exited with 1 is an error.
TEST(GeminiRecorded, ASessionCountsWhatTheModelSent) {
    const Path home = Path(TESSAROKE_FIXTURES) / "recorded" / "gemini";
    // The expected sums are keyed by session id. A recorded session without an entry makes at()
    // throw below, which fails the test, so a new recording needs its sums added here.
    const auto expected = json::parse(read_file(home / "expected.json")).at("sessions");
    const Path chats = home / ".gemini/tmp/app/chats";
    for (const auto& entry : std::filesystem::directory_iterator(chats)) {
        // The iterator does not descend, and directories are passed over because a session's
        // sub-agent logs lie in a folder named after its id. They are read below together with
        // their parent; taken as sessions of their own they would need sums of their own.
        if (!entry.is_regular_file()) {
            continue;
        }
        // Parsing and converting are called separately here, so nothing is written and no folder
        // has to be found: the working folder is simply passed in as "/w/app".
        auto session = parser::parse_session_log(read_file(entry.path()));
        ASSERT_TRUE(session.has_value()) << session.error();
        SCOPED_TRACE(session->session_id);
        const auto& sums = expected.at(session->session_id);
        auto text = to_transcript(*session, "/w/app", session->session_id, read_sub_agents(chats, session->session_id));
        ASSERT_TRUE(text.has_value()) << text.error();
        std::uint64_t input = 0, output = 0, cache_read = 0;
        for (const auto line : tessaroke::common::split_lines(*text)) {
            // A line must have a message, or at() throws, but it need not have usage: the empty
            // object stands in, and each counter read from it is 0. User lines and tool results
            // therefore add nothing to the sums.
            const auto usage = json::parse(line).at("message").value("usage", json::object());
            input += usage.value("input_tokens", 0u);
            output += usage.value("output_tokens", 0u);
            cache_read += usage.value("cache_read_input_tokens", 0u);
        }
        // The recording's input count includes the cached part, while the canonical input leaves
        // it out. Without the subtraction the cached tokens would be counted twice, here and in
        // cache_read.
        EXPECT_EQ(input, sums.at("input").get<std::uint64_t>() - sums.at("cache_read").get<std::uint64_t>());
        // Canonical usage has no counter of its own for reasoning, so those tokens are part of the
        // output. With output 5 and reasoning 7 the lines must add up to 12.
        EXPECT_EQ(output, sums.at("output").get<std::uint64_t>() + sums.at("reasoning").get<std::uint64_t>());
        EXPECT_EQ(cache_read, sums.at("cache_read").get<std::uint64_t>());
        const auto& scenarios = sums.at("scenarios");
        // This is a search in the raw text, so it relies on the transcript being written without a
        // space after the colon. It applies only to sessions whose expected entry lists the
        // failing shell command.
        if (std::find(scenarios.begin(), scenarios.end(), "shell-fail") != scenarios.end()) {
            EXPECT_NE(text->find(R"("is_error":true)"), std::string::npos);
        }
    }
}

// A record that does not read costs only itself: the others convert, and each one left out is
// logged once at WARN with its file and place (a log's line, a document's message), however
// often the file is converted. A last line still being written is passed over quietly.
TEST_F(GeminiConverter, EachRecordLeftOutIsLoggedOnceWithItsPlace) {
    // Without its braces the header serves both formats: closed at once it is the first line of a
    // log, and followed by a messages list it opens a document.
    const std::string header = R"("sessionId":"sid","projectHash":"@HASH@","startTime":"a","lastUpdated":"b",)"
                               R"("directories":["@CWD@"])";
    const std::string first = R"({"id":"u1","timestamp":"t1","type":"user","content":"first prompt"})";
    // Valid JSON, but a reply without content. It therefore parses and fails only on conversion,
    // which is why it is reported with "Failed to convert" and the cut-off record u2 with "Failed
    // to parse".
    const std::string unreadable = R"({"id":"g0","timestamp":"t2","type":"gemini"})";
    const std::string last = R"({"id":"g1","timestamp":"t3","type":"gemini","content":"the answer"})";
    // The thought has a description but no subject. Only the subject is lost, so this record
    // brings a warning and still has to appear in the output.
    const std::string no_subject =
        R"({"id":"g2","timestamp":"t4","type":"gemini","content":"","thoughts":[{"description":"pondering","timestamp":"t4"}]})";
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        std::vector<std::string> warned;  // each message's start, the file's path following
    };
    const std::vector<Case> cases{
        {"log", "session-2026-06-01T08-00-sid.jsonl",
         "{" + header + "}\n" + first + "\n" + R"({"id":"u2","timest)" + "\n\n" + unreadable + "\n" + last + "\n" +
             no_subject + "\n" + R"({"id":"u3","ti)",
         {"Failed to parse line 3 of ", "Failed to convert line 5 of ", "Left out the subject of a thought of line 7 of "}},
        {"document", "session-2025-10-02T09-30-sid.json",
         "{" + header + R"(,"messages":[)" + first + "," + unreadable + "," + last + "," + no_subject + "]}",
         {"Failed to convert message 2 of ", "Left out the subject of a thought of message 4 of "}},
        {"log that loses only a subject", "session-2026-06-01T08-00-subject.jsonl",
         "{" + header + "}\n" + first + "\n" + last + "\n" + no_subject + "\n",
         {"Left out the subject of a thought of line 4 of "}},
        {"document that loses only a subject", "session-2025-10-02T09-30-subject.json",
         "{" + header + R"(,"messages":[)" + first + "," + last + "," + no_subject + "]}",
         {"Left out the subject of a thought of message 3 of "}},
        // Its lines say nothing of themselves: the file reads as one document.
        {"document written over several lines of a log", "session-2026-06-01T08-00-doc.jsonl",
         "{\n  " + header + R"(,"messages":[)" + "\n  " + first + ",\n  " + unreadable + ",\n  " + last + ",\n  " +
             no_subject + "\n]}\n",
         {"Failed to convert message 2 of ", "Left out the subject of a thought of message 4 of "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a file name of its own. Since a record is logged once for its file and
        // place, a shared name could let one case silence the warnings of a later one. The
        // extension also matters, as it tells a log from a document.
        const Path file = home_.root() / "s" / "chats" / c.file;
        write_file(file, home_.fill(c.content));
        // The provider log grows over all cases, so only the entries past this count belong to the
        // current one.
        const auto logged_before = claude::test::provider_log(home_.root(), std::string(kProvider)).size();
        // The second round converts an unchanged file and must add no warning. If it did, the
        // difference in log size below would exceed the number of expected messages.
        for (int round = 0; round < 2; ++round) {
            const auto written = convert_to_canonical_file(file, "sid");
            ASSERT_TRUE(written.has_value()) << written.error();
        }
        const std::string text = read_file(canonical("sid"));
        EXPECT_NE(text.find("first prompt"), std::string::npos);
        EXPECT_NE(text.find("the answer"), std::string::npos);
        // The quotes make this match the id as a whole JSON string, so the test asks whether the
        // unreadable record left any line behind.
        EXPECT_EQ(text.find(R"("g0")"), std::string::npos);
        EXPECT_NE(text.find("pondering"), std::string::npos);
        const auto logged = claude::test::provider_log(home_.root(), std::string(kProvider));
        // This has to stop the case on a mismatch, because the loop below indexes the log by the
        // expected count. Warnings must also come in the order of the records.
        ASSERT_EQ(logged.size() - logged_before, c.warned.size());
        for (std::size_t i = 0; i < c.warned.size(); ++i) {
            const auto& line = logged[logged_before + i];
            EXPECT_EQ(line.level, "WARN");
            // Only the start is fixed: what was left out, its place, the path and a colon. The
            // reason that follows may change its wording without breaking the test.
            EXPECT_TRUE(line.message.starts_with(c.warned[i] + file.string() + ": ")) << line.message;
        }
    }
}

TEST_F(GeminiConverter, MessageLines) {
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> expected;  // each line without uuid, timestamp, sessionId, provider, cwd, userType
    };
    // Some rules show only when cases are compared. has_thoughts follows the presence of a
    // thoughts list, so an empty list gives true, while thought parts inside the content give
    // false. Empty content still makes a line by itself, but none beside tool calls. A call
    // without a result makes one line and no tool_result, and an empty result list becomes the
    // text "[]". In the tokens case the input is 10 - 3 cached + 2 tool = 9 and the output 5 + 7 =
    // 12.
    const std::vector<Case> cases{
        {"plain user text",
         R"({"id":"u","timestamp":"t","type":"user","content":"hi"})",
         {R"({"message":{"content":"hi","role":"user"},"providerMetadata":{"gemini_type":"user","has_thoughts":false,"has_tool_calls":false},"type":"user"})"}},
        {"thoughts on a line of their own, then the answer",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"Done.","thoughts":[{"subject":"A","description":"a","timestamp":"t1"},{"subject":"B","description":"b","timestamp":"t2"}]})",
         {R"({"message":{"content":[{"thinking":"A: a","type":"thinking"},{"thinking":"B: b","type":"thinking"}],"role":"assistant"},"providerMetadata":{"gemini_type":"thought","messageId":"g"},"type":"assistant"})",
          R"({"message":{"content":[{"text":"Done.","type":"text"}],"role":"assistant"},"providerMetadata":{"gemini_thoughts":[{"description":"a","subject":"A","timestamp":"t1"},{"description":"b","subject":"B","timestamp":"t2"}],"gemini_type":"gemini","has_thoughts":true,"has_tool_calls":false},"type":"assistant"})"}},
        // One bad block loses only what it lacks: here the subject, not the session.
        {"a thought without a subject",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"ok","thoughts":[{"description":"a","timestamp":"t1"}]})",
         {R"({"message":{"content":[{"thinking":"a","type":"thinking"}],"role":"assistant"},"providerMetadata":{"gemini_type":"thought","messageId":"g"},"type":"assistant"})",
          R"({"message":{"content":[{"text":"ok","type":"text"}],"role":"assistant"},"providerMetadata":{"gemini_thoughts":[{"description":"a","subject":"","timestamp":"t1"}],"gemini_type":"gemini","has_thoughts":true,"has_tool_calls":false},"type":"assistant"})"}},
        {"empty content and empty thoughts",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"","thoughts":[]})",
         {R"({"message":{"content":"","role":"assistant"},"providerMetadata":{"gemini_thoughts":[],"gemini_type":"gemini","has_thoughts":true,"has_tool_calls":false},"type":"assistant"})"}},
        {"a notice is meta",
         R"({"id":"i","timestamp":"t","type":"info","content":"note"})",
         {R"({"message":{"content":"note","role":"assistant"},"providerMetadata":{"gemini_type":"info","has_thoughts":false,"has_tool_calls":false},"type":"meta"})"}},
        {"an error notice is a failed reply, shown with its reason",
         R"({"id":"e","timestamp":"t","type":"error","content":"[API Error: quota exceeded]"})",
         {R"({"isMeta":true,"message":{"content":"[API Error: quota exceeded]","role":"assistant"},"providerMetadata":{"error":{"message":"[API Error: quota exceeded]"},"gemini_type":"error","has_thoughts":false,"has_tool_calls":false},"type":"meta"})"}},
        {"tokens: uncached and tool prompt, cache reads, output with reasoning",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"x","model":"m","tokens":{"input":10,"output":5,"cached":3,"thoughts":7,"tool":2,"total":24}})",
         {R"({"message":{"content":"x","model":"m","role":"assistant","usage":{"cache_read_input_tokens":3,"input_tokens":9,"output_tokens":12}},"providerMetadata":{"gemini_type":"gemini","has_thoughts":false,"has_tool_calls":false},"type":"assistant"})"}},
        {"thought parts are thinking, the rest the answer",
         R"({"id":"g","timestamp":"t","type":"gemini","content":[{"text":"Weigh it.","thought":true,"thoughtSignature":"c2ln"},{"text":"Answer."}]})",
         {R"({"message":{"content":[{"thinking":"Weigh it.","type":"thinking"}],"role":"assistant"},"providerMetadata":{"gemini_type":"thought","messageId":"g"},"type":"assistant"})",
          R"({"message":{"content":[{"text":"Answer.","type":"text"}],"role":"assistant"},"providerMetadata":{"gemini_type":"gemini","has_thoughts":false,"has_tool_calls":false},"type":"assistant"})"}},
        {"thoughts alone still make a line",
         R"({"id":"g","timestamp":"t","type":"gemini","content":[{"text":"Only thinking.","thought":true}]})",
         {R"({"message":{"content":[{"thinking":"Only thinking.","type":"thinking"}],"role":"assistant"},"providerMetadata":{"gemini_type":"gemini","has_thoughts":false,"has_tool_calls":false},"type":"assistant"})"}},
        {"the tool's session context is meta",
         R"({"id":"c","timestamp":"t","type":"user","content":[{"text":"<session_context>\nThis is the Gemini CLI.\n</session_context>\n"}]})",
         {R"({"isMeta":true,"message":{"content":"<session_context>\nThis is the Gemini CLI.\n</session_context>\n","role":"user"},"providerMetadata":{"gemini_type":"user","has_thoughts":false,"has_tool_calls":false},"type":"meta"})"}},
        {"function responses sent back are meta",
         R"({"id":"r","timestamp":"t","type":"user","content":[{"functionResponse":{"id":"c1","name":"ls","response":{"output":"a"}}}]})",
         {R"({"isMeta":true,"message":{"content":"[Function Response: ls]","role":"user"},"providerMetadata":{"gemini_type":"user","has_thoughts":false,"has_tool_calls":false},"type":"meta"})"}},
        {"a prompt that only mentions the tag is a prompt",
         R"({"id":"u","timestamp":"t","type":"user","content":[{"text":"what is <session_context>?"}]})",
         {R"({"message":{"content":"what is <session_context>?","role":"user"},"providerMetadata":{"gemini_type":"user","has_thoughts":false,"has_tool_calls":false},"type":"user"})"}},
        {"tool lines only",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"call_1","name":"ls","args":{"b":1,"a":2},"result":[{"functionResponse":{"response":{"output":"ok"}}}],"status":"success"}]})",
         {R"({"message":{"content":[{"id":"call_1","input":{"a":2,"b":1},"name":"ls","type":"tool_use"}],"role":"assistant"},"providerMetadata":{"gemini_type":"tool_call","tool_status":"success"},"type":"assistant"})",
          R"({"message":{"content":[{"content":"ok","is_error":false,"tool_use_id":"call_1","type":"tool_result"}],"role":"user"},"providerMetadata":{"gemini_type":"tool_result"},"type":"user"})"}},
        // The tool reports a shell command that failed as a success; its trailer tells.
        {"a shell command that exited with 1",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"s1","name":"run_shell_command","args":{"command":"make"},"result":[{"functionResponse":{"response":{"output":"Output: boom\nError: none\nExit Code: 1\nSignal: none"}}}],"status":"success"}]})",
         {R"({"message":{"content":[{"id":"s1","input":{"command":"make"},"name":"run_shell_command","type":"tool_use"}],"role":"assistant"},"providerMetadata":{"gemini_type":"tool_call","tool_status":"success"},"type":"assistant"})",
          R"({"message":{"content":[{"content":"Output: boom\nError: none\nExit Code: 1\nSignal: none","is_error":true,"tool_use_id":"s1","type":"tool_result"}],"role":"user"},"providerMetadata":{"gemini_type":"tool_result"},"type":"user"})"}},
        {"calls with and without results, then the text",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"ok","toolCalls":[{"id":"A","name":"n","result":[],"status":"error"},{"id":"B","name":"n"}]})",
         {R"({"message":{"content":[{"id":"A","input":null,"name":"n","type":"tool_use"}],"role":"assistant"},"providerMetadata":{"gemini_type":"tool_call","tool_status":"error"},"type":"assistant"})",
          R"({"message":{"content":[{"content":"[]","is_error":true,"tool_use_id":"A","type":"tool_result"}],"role":"user"},"providerMetadata":{"gemini_type":"tool_result"},"type":"user"})",
          R"({"message":{"content":[{"id":"B","input":null,"name":"n","type":"tool_use"}],"role":"assistant"},"providerMetadata":{"gemini_type":"tool_call","tool_status":null},"type":"assistant"})",
          R"({"message":{"content":"ok","role":"assistant"},"providerMetadata":{"gemini_type":"gemini","has_thoughts":false,"has_tool_calls":true},"type":"assistant"})"}},
    };
    for (const auto& c : cases) {
        auto lines = convert_messages(c.message);
        // Stops the test on a wrong count, since the loop below takes the expected line at the
        // same index.
        ASSERT_EQ(lines.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The id comes from inside the document, not from the "session-x" that names the file.
            EXPECT_EQ(lines[i]["sessionId"], "sid") << c.name;
            EXPECT_EQ(lines[i]["cwd"], home_.cwd()) << c.name;
            EXPECT_EQ(lines[i]["userType"], "external") << c.name;
            // These keys are the same in kind for each line, and half of them were checked just
            // above. Taking them out lets the expected texts hold only what a case is about.
            for (const char* key : {"uuid", "timestamp", "sessionId", "provider", "cwd", "userType"}) {
                lines[i].erase(key);
            }
            // Both sides are parsed values, so key order and spacing in the expected texts do not
            // count, but an extra or missing key does.
            EXPECT_EQ(lines[i], json::parse(c.expected[i])) << c.name << " line " << i;
        }
    }
}

TEST_F(GeminiConverter, ResultTexts) {
    // The converter unwraps as far as it can: a lone part gives its response's output, or the
    // whole response if there is no output, or the whole functionResponse if there is no response.
    // Strings are kept as they are, line breaks and quotes included; other values become compact
    // JSON with sorted keys, so {"error":"bad","a":1} turns into {"a":1,"error":"bad"}. A list of
    // two parts is not unwrapped at all, and a part outside a list is treated like a list of one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"([{"functionResponse":{"response":{"error":"bad","a":1}}}])", R"({"a":1,"error":"bad"})"},
        {R"([{"functionResponse":{"name":"n"}}])", R"({"name":"n"})"},
        {R"([{"text":"x"},{"functionResponse":{}}])", R"([{"text":"x"},{"functionResponse":{}}])"},
        {R"({"functionResponse":{"response":{"output":"one part"}}})", "one part"},
        {R"([{"functionResponse":{"response":{"output":"<div align=\"center\">\n\n# T"}}}])", "<div align=\"center\">\n\n# T"},
        {R"([{"functionResponse":{"response":{"output":{"b":1,"a":[2]}}}}])", R"({"a":[2],"b":1})"},
        {R"("plain text")", "plain text"},
    };
    for (const auto& [result, expected] : cases) {
        // The result is spliced in as raw JSON, so each case text must be a complete JSON value;
        // the plain string therefore carries its own quotes.
        const auto lines = convert_messages(
            R"({"id":"g","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"c","name":"n","result":)" +
            result + "}]}");
        // The message has no text, so it gives just the call's line and then the result's line,
        // which is the one checked below.
        ASSERT_EQ(lines.size(), 2u) << result;
        // The result line takes the call's id with a suffix, which keeps the two lines of one call
        // apart.
        EXPECT_EQ(lines[1]["uuid"], "c_result");
        EXPECT_EQ(lines[1]["message"]["content"][0]["content"], expected) << result;
    }
}

TEST_F(GeminiConverter, FailuresWriteNothing) {
    const Path file = home_.root() / "session-f.json";
    // Each call overwrites the same source file and converts it under the same id, so the later
    // steps are rewrites of one session. The header names no directories; the folder has to come
    // from the messages.
    const auto convert = [&](const std::string& messages) {
        write_file(
            file,
            home_.fill(R"({"sessionId":"s","projectHash":"@HASH@","startTime":"a","lastUpdated":"b","messages":[)" +
                       messages + "]}"));
        return convert_to_canonical_file(file, "session-f");
    };
    // This call's dir_path is the only text that ties the session to its folder, and without it
    // the canonical path checked below would be the wrong place to look. It ends with a comma, so
    // another message must follow.
    const std::string located = home_.fill(
        R"({"id":"u","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"l","name":"ls","args":{"dir_path":"@CWD@"}}]},)");
    const auto empty_id = convert(
        located +
        R"({"id":"g","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"","name":"n","result":[]}]})");
    ASSERT_FALSE(empty_id.has_value());
    // The length is 2 because the empty result list was first turned into the text "[]"; what is
    // missing is the id alone.
    EXPECT_EQ(empty_id.error(), "Tool result missing required fields: id='', content length=2");
    // The first message converts without trouble, so a file here would mean that lines were
    // written before the whole session was known to convert.
    EXPECT_FALSE(std::filesystem::exists(canonical("session-f")));
    // Without a result the same call is only a tool-call line.
    ASSERT_TRUE(convert(located +
                        R"({"id":"g","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"","name":"n"}]})")
                    .has_value());

    // A bad rewrite (one cut short) leaves the earlier file as it was.
    const std::string before = read_file(canonical("session-f"));
    // Two calls without results give two lines. One newline between them means the file ends
    // without a trailing one.
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 1);
    // A document is parsed as a whole, so a message cut short fails the session. In a log the same
    // damage would cost only its own line.
    const auto bad = convert(R"({"id":"u","timest)");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Failed to parse Gemini session JSON");
    // The earlier text is compared byte for byte, so a failed conversion may neither truncate nor
    // partly replace the file.
    EXPECT_EQ(read_file(canonical("session-f")), before);

    const auto missing = convert_to_canonical_file(home_.root() / "nope.json", "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Failed to read Gemini JSON file: \"" + (home_.root() / "nope.json").string() + "\"");
}

TEST_F(GeminiConverter, TokensAddUpToTheToolsTotal) {
    struct Case {
        // What the tool writes for one reply. Its input count includes the cached tokens, but not
        // those of tool prompts.
        std::uint32_t input, output, cached, thoughts, tool;
        // What the usage must hold: input less cached, not below 0, plus tool; output plus
        // thoughts; and the cached count unchanged.
        std::uint32_t uncached, out, cache_read;
    };
    // In the first row 8120 - 6000 = 2120 tokens are uncached and 22 + 41 = 63 are output. The
    // third has a tool prompt: 500 - 100 + 250 = 650. In the last, 3 - 5 would wrap around in
    // unsigned arithmetic, so the expected 0 shows that the difference is held at zero.
    const Case cases[] = {
        {8120, 22, 6000, 41, 0, 2120, 63, 6000},
        {9000, 12, 0, 30, 0, 9000, 42, 0},
        {500, 10, 100, 0, 250, 650, 10, 100},
        // A cache count above the prompt's (never written by the tool) gives no negative input.
        {3, 1, 5, 0, 0, 0, 1, 5},
    };
    for (const auto& c : cases) {
        // Cached tokens are left out of the sum because the input already contains them.
        const std::uint32_t total = c.input + c.output + c.thoughts + c.tool;
        // The doubled braces are fmt's escape for literal ones; only the single pairs take the
        // numbers.
        const auto lines = convert_messages(fmt::format(
            R"({{"id":"g","timestamp":"t","type":"gemini","content":"x","tokens":{{"input":{},"output":{},"cached":{},"thoughts":{},"tool":{},"total":{}}}}})",
            c.input, c.output, c.cached, c.thoughts, c.tool, total));
        ASSERT_EQ(lines.size(), 1u);
        const json& usage = lines[0]["message"]["usage"];
        EXPECT_EQ(usage["input_tokens"], c.uncached) << c.input;
        EXPECT_EQ(usage["output_tokens"], c.out) << c.input;
        EXPECT_EQ(usage["cache_read_input_tokens"], c.cache_read) << c.input;
        // The parts match the total only if the cache count fits within the input. The last row
        // gives 0 + 1 + 5 = 6 against a total of 4, so it is exempt.
        if (c.cached <= c.input) {
            EXPECT_EQ(c.uncached + c.out + c.cache_read, total);
        }
    }
}

// Each line of a converted log, parsed.
std::vector<json> lines_of(const Path& canonical_file) {
    std::vector<json> lines;
    const std::string text = read_file(canonical_file);
    for (const auto line : tessaroke::common::split_lines(text)) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// Adds up the three usage counters over all lines, so a reply counted twice or lost changes the
// sum. Lines without usage add nothing, but each line must have a message: operator[] on a const
// json value requires the key to exist.
std::uint64_t tokens_of(const std::vector<json>& lines) {
    std::uint64_t sum = 0;
    for (const auto& line : lines) {
        if (const auto usage = line["message"].find("usage"); usage != line["message"].end()) {
            for (const char* key : {"input_tokens", "output_tokens", "cache_read_input_tokens"}) {
                sum += usage->value(key, 0u);
            }
        }
    }
    return sum;
}

TEST_F(GeminiConverter, RemovedRepliesKeepTheirUsage) {
    const Path file = home_.root() / "p" / "chats" / "session-r.jsonl";
    const std::string header =
        R"({"sessionId":"s","projectHash":"@HASH@","startTime":"a","lastUpdated":"b","directories":["@CWD@"]})";
    // With one output token and no others besides the input, a reply is worth input + 1: g1 with
    // 10 gives 11 and g2 with 20 gives 21. The sums in the cases are built from these.
    const auto reply = [](const std::string& id, int input) {
        return R"({"id":")" + id + R"(","timestamp":"t","type":"gemini","content":"ok","model":"m","tokens":{"input":)" +
               std::to_string(input) + R"(,"output":1,"cached":0,"thoughts":0,"tool":0,"total":)" +
               std::to_string(input + 1) + "}}";
    };
    const std::string user = R"({"id":"u2","timestamp":"t","type":"user","content":"again"})";
    // In the rewind g1 is recorded twice but counts once, and going back to u2 drops u2 and what
    // follows it. The user line vanishes, while g2 stays as a removed line for its tokens: 11 + 21
    // = 32. Replacing the list keeps g1 in the same way. In the last case g2 is live again at the
    // end, so it gets no removed line and counts 21, not 42.
    const struct {
        const char* name;
        std::vector<std::string> records;
        std::vector<std::string> uuids;
        std::uint64_t tokens;
    } cases[] = {
        {"a rewind",
         {reply("g1", 10), reply("g1", 10), user, reply("g2", 20), R"({"$rewindTo":"u2"})"},
         {"g1", "g2_removed"},
         32},
        {"a replaced list",
         {reply("g1", 10), R"({"$set":{"messages":[{"id":"sum","timestamp":"t","type":"user","content":"summary"}]}})"},
         {"sum", "g1_removed"},
         11},
        {"a reply rewound and written again counts once",
         {user, reply("g2", 20), R"({"$rewindTo":"u2"})", user, reply("g2", 20)},
         {"u2", "g2"},
         21},
    };
    for (const auto& c : cases) {
        std::string text = home_.fill(header) + "\n";
        for (const auto& record : c.records) {
            text += record + "\n";
        }
        // The log is rewritten under one name for each case, and the canonical file is replaced
        // along with it, so no lines of an earlier case may show up in the uuids.
        write_file(file, text);
        ASSERT_TRUE(convert_to_canonical_file(file, "session-r").has_value()) << c.name;
        const auto lines = lines_of(canonical("session-r"));
        std::vector<std::string> uuids;
        for (const auto& line : lines) {
            uuids.push_back(line["uuid"]);
        }
        EXPECT_EQ(uuids, c.uuids) << c.name;
        EXPECT_EQ(tokens_of(lines), c.tokens) << c.name;
        // Removed replies come after the live lines, so looking at the last one is enough. The
        // case that ends without any is passed over by the suffix check.
        const json& removed = lines.back();
        if (removed["uuid"].get<std::string>().ends_with("_removed")) {
            EXPECT_EQ(removed["type"], "meta") << c.name;
            EXPECT_EQ(removed["isMeta"], true) << c.name;
            EXPECT_EQ(removed["message"]["model"], "m") << c.name;
            // Only the model and the usage of a removed reply survive; its text "ok" must not show
            // up in the transcript again.
            EXPECT_EQ(removed["message"]["content"], "") << c.name;
        }
    }
}

TEST_F(GeminiConverter, SubAgentLogsAreSideChainLines) {
    const Path chats = home_.root() / "p" / "chats";
    // The main log's name holds just the first eight characters of this id, but the folder of its
    // sub-agent logs is named with the whole of it. The converter has to take the id from the
    // header to find them.
    const std::string sid = "3f2a9c1b-7d4e-4c1a-9b2f-0e6d5a4c3b21";
    const auto header = [&](const std::string& id, const char* kind) {
        return home_.fill(R"({"sessionId":")" + id +
                          R"(","projectHash":"@HASH@","startTime":"a","lastUpdated":"b","directories":["@CWD@"],"kind":")" +
                          kind + "\"}\n");
    };
    // The call c1 names agent-a, which is also the name of a log in the sub-agent folder. This
    // link decides where that agent's lines go.
    write_file(chats / "session-2026-06-01T08-00-3f2a9c1b.jsonl",
               header(sid, "main") +
                   R"({"id":"u1","timestamp":"t1","type":"user","content":[{"text":"go"}]})" "\n"
                   R"({"id":"g1","timestamp":"t2","type":"gemini","content":"","toolCalls":[{"id":"c1","name":"codebase_investigator","agentId":"agent-a","result":[{"functionResponse":{"response":{"output":"found"}}}],"status":"success"}]})" "\n"
                   R"({"id":"g2","timestamp":"t9","type":"gemini","content":"done"})" "\n");
    // The same injected id as the main log's, as the tool writes it in every session.
    const std::string context =
        R"({"id":"d04923d38bb0f6017037e74183378ef4","timestamp":"t3","type":"user","content":[{"text":"<session_context>x</session_context>"}]})" "\n";
    write_file(chats / sid / "agent-a.jsonl",
               header("agent-a-id", "subagent") + context +
                   R"({"id":"a1","timestamp":"t4","type":"gemini","content":"looking"})" "\n");
    // No call of the main log names agent-b, so its lines have no place of their own and are
    // expected at the end.
    write_file(chats / sid / "agent-b.jsonl", header("agent-b-id", "subagent") + context);
    write_file(chats / sid / "agent-c.jsonl", "{");  // being written: left out

    ASSERT_TRUE(convert_to_canonical_file(chats / "session-2026-06-01T08-00-3f2a9c1b.jsonl", "main").has_value());
    const auto lines = lines_of(home_.canonical("main"));
    std::vector<std::string> uuids;
    for (const auto& line : lines) {
        uuids.push_back(line["uuid"]);
        // Sub-agent lines carry the main session's id, not the agent-a-id of their own header, so
        // they stay part of one session.
        EXPECT_EQ(line["sessionId"], sid);
        // Lines of the main log must lack the key altogether; a false value would fail here as
        // well.
        EXPECT_EQ(line.contains("isSidechain"), line["uuid"].get<std::string>().starts_with("agent-"));
    }
    // agent-a's lines follow the result of the call that started it, ahead of g2. agent-b's line
    // has timestamp t3 and still comes after g2 with t9, so the order is not by time. Both agents
    // hold a message with the same id, and the log's name in front keeps the uuids distinct.
    EXPECT_EQ(uuids, (std::vector<std::string>{"u1", "c1", "c1_result", "agent-a/d04923d38bb0f6017037e74183378ef4",
                                               "agent-a/a1", "g2", "agent-b/d04923d38bb0f6017037e74183378ef4"}));
    EXPECT_EQ(lines[4]["isSidechain"], true);
    EXPECT_EQ(lines[4]["providerMetadata"]["agentId"], "agent-a");
}

TEST_F(GeminiConverter, AHashFolderFindsItsFolderInTheToolsOwnFiles) {
    // A legacy session whose texts name no path: only the Gemini files know the folder.
    const Path file = home_.tmp() / home_.hash() / "chats" / "session-2025-10-02T09-30-3f2a9c1b.json";
    write_file(file, home_.fill(R"({"sessionId":"s","projectHash":"@HASH@","startTime":"a","lastUpdated":"b",)"
                                R"("messages":[{"id":"u","timestamp":"t","type":"user","content":"fix the test"}]})"));
    // Each file holds the folder in another form: as a key of the projects object, as a top-level
    // key, or as the whole text. projects.json lists another path first, so the converter must
    // choose the one that belongs to the hash. The .project_root lies in the app folder, not
    // beside the session.
    const struct {
        const char* name;
        Path file;
        std::string text;
    } cases[] = {
        {"projects.json", home_.gemini() / "projects.json", R"({"projects":{"/elsewhere":"x","@CWD@":"app"}})"},
        {"trustedFolders.json", home_.gemini() / "trustedFolders.json", R"({"@CWD@":"TRUST_FOLDER"})"},
        {".project_root", home_.tmp() / "app" / ".project_root", "@CWD@"},
    };
    // Until a file names the folder, the session is kept under the listing's name for it.
    const auto unplaced = convert_to_canonical_file(file, "session-h");
    ASSERT_TRUE(unplaced.has_value()) << unplaced.error();
    EXPECT_EQ(unplaced->parent_path().filename(), "gemini-" + home_.hash().substr(0, 8));
    for (const auto& c : cases) {
        write_file(c.file, home_.fill(c.text));
        const auto written = convert_to_canonical_file(file, "session-h");
        ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error();
        EXPECT_EQ(lines_of(*written)[0]["cwd"], home_.cwd()) << c.name;
        // Removed so that the next case depends on its own file alone; a leftover would let it
        // pass for the wrong reason.
        std::filesystem::remove(c.file);
    }
}

TEST_F(GeminiConverter, TheSlugCopyThatNamesTheFolderRemovesTheHashFoldersStandInCopy) {
    // Both copies share this name, the text below and the id session-h, so the folder they lie in
    // is the only difference between them.
    const std::string file_name = "session-2025-10-02T09-30-3f2a9c1b.json";
    const std::string document =
        home_.fill(R"({"sessionId":"s","projectHash":"@HASH@","startTime":"a","lastUpdated":"b",)"
                   R"("messages":[{"id":"u","timestamp":"t","type":"user","content":"fix the test"}]})");
    const Path hashed = home_.tmp() / home_.hash() / "chats" / file_name;
    write_file(hashed, document);
    const auto unplaced = convert_to_canonical_file(hashed, "session-h");
    ASSERT_TRUE(unplaced.has_value()) << unplaced.error();
    ASSERT_EQ(unplaced->parent_path().filename(), "gemini-" + home_.hash().substr(0, 8));

    // The tool's copy of the hash folder into the slug folder, which names the folder.
    const Path slug = home_.tmp() / "app";
    write_file(slug / ".project_root", home_.cwd());
    write_file(slug / "chats" / file_name, document);
    const auto placed = convert_to_canonical_file(slug / "chats" / file_name, "session-h");
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(*placed, canonical("session-h"));
    // Had the first copy stayed, the same session would lie on disk twice, under two folders.
    EXPECT_FALSE(std::filesystem::exists(*unplaced));
}

TEST_F(GeminiConverter, ALogBesideTheLegacyDocumentIsRead) {
    const Path chats = home_.root() / "p" / "chats";
    // Deliberately unreadable: the conversion below can succeed only if the log beside it is read
    // in its place.
    write_file(chats / "session-a.json", "not json");
    write_file(
        chats / "session-a.jsonl",
        home_.fill(
            R"({"sessionId":"s","projectHash":"@HASH@","startTime":"a","lastUpdated":"b","directories":["@CWD@"]})"
            "\n"
            R"({"id":"u","timestamp":"t","type":"user","content":"hi"})"
            "\n"));
    // The source is chosen by what lies in the folder, so a caller that still holds the .json path
    // is led to the .jsonl of the same stem.
    EXPECT_EQ(session_source(chats / "session-a.json"), chats / "session-a.jsonl");
    ASSERT_TRUE(convert_to_canonical_file(chats / "session-a.json", "session-a").has_value());
}

}  // namespace
}  // namespace tessaroke::providers::gemini::converter
