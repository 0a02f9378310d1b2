/*
 * Checks a faster conversion of session text against the strict one, taking the strict result as
 * the reference. A table pairs each text, a log or a single JSON document, with whether the faster
 * way should accept it. Each text goes through the strict parser and converter, then through
 * FastSession::read and write_transcript. A declined text is compared no further; an accepted one
 * must give the same transcript bytes, the same header fields and the same messages in the same
 * order.
 */
#include "providers/gemini/fast_converter.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/gemini/converter.h"
#include "result.h"

namespace tessaroke::providers::gemini::fast_converter {
namespace {

// The number 3 among the directories is no string, so both readers have to treat such an entry
// alike or the comparison of directories fails. The closing brace must stay the last character, as
// document() cuts one character off to go on with the messages.
const std::string kHeader =
    R"({"sessionId":"sid","projectHash":"h","startTime":"s","lastUpdated":"l","directories":["/w",3]})";
// Both converters get the same value. It equals the header's first directory, but the log with
// every form later sets the directories to /other while this stays /w.
const std::optional<std::string> kCwd = "/w";

// Records of one turn and every form of a part, a tool call and its result the tool writes.
const std::vector<std::string> kMessages{
    R"({"id":"u1","timestamp":"t1","type":"user","content":[{"text":"look in /home/me/w"}]})",
    R"({"id":"c1","timestamp":"t","type":"user","content":[{"text":"  <session_context>\nctx\n</session_context>\n"}]})",
    R"({"id":"r1","timestamp":"t","type":"user","content":[{"functionResponse":{"id":"x","name":"ls","response":{"output":"a"}}}]})",
    R"({"id":"p1","timestamp":"t","type":"user","content":["bare ",{"functionCall":{"name":"f"}},{"inlineData":{"mimeType":"image/png","data":"aGVsbG8="}},{"fileData":{"mimeType":"text/csv"}},{"other":1},{"text":7,"fileData":{"mimeType":"x/y"}}]})",
    R"({"id":"g1","timestamp":"t2","type":"gemini","content":"Done \"quoted\"\n\ttab \u0001 é 😀","model":"m","tokens":{"input":10,"output":5,"cached":3,"thoughts":7,"tool":2,"total":24},"thoughts":[{"subject":"Plan \\ it","description":"in /home/me/w/src","timestamp":"t","extra":1}]})",
    R"({"id":"g2","timestamp":"t","type":"gemini","content":[{"text":"Weigh.","thought":true},{"text":"","thought":true},{"text":"Answer."},{"text":"not a thought","thought":"yes"}],"thoughts":[],"tokens":{"input":1,"cached":null},"model":null})",
    R"({"id":"g3","timestamp":"t","type":"gemini","content":[{"text":"Only thinking.","thought":true}]})",
    R"({"id":"g7","timestamp":"t","type":"gemini","content":"x","thoughts":[{"description":"no subject","timestamp":"t"},{"subject":null,"description":"null one","timestamp":"t"}]})",
    R"({"id":"g4","timestamp":"t","type":"gemini","content":"","thoughts":[]})",
    R"({"id":"g5","timestamp":"t","type":"gemini","content":"","toolCalls":[)"
    R"({"id":"a","name":"ls","args":{"z":[1,-2,3.5,{"b":null,"a":true}],"a":"x\"y"},"result":[{"functionResponse":{"response":{"output":"ok"}}}],"status":"success","agentId":"n"},)"
    R"({"id":"b","name":"ls","args":null,"result":[{"functionResponse":{"response":{"error":"no such file"}}}],"status":"error"},)"
    R"({"id":"c","name":"ls","result":[{"functionResponse":{"response":{"output":{"rows":[2,1]}}}}]},)"
    R"({"id":"d","name":"ls","result":[{"functionResponse":{"name":"ls"}}],"status":null},)"
    R"({"id":"e","name":"ls","result":[{"functionResponse":"text"},"more"]},)"
    R"({"id":"f","name":"ls","result":[],"status":"success"},)"
    R"({"id":"g","name":"ls","result":["just text"]},)"
    R"({"id":"h","name":"ls","result":["one","two"]},)"
    R"({"id":"i","name":"ls","result":{"functionResponse":{"response":{"output":"single"}}}},)"
    R"({"id":"j","name":"ls","result":{"other":{"b":1,"a":2}}},)"
    R"({"id":"k","name":"ls","result":"plain"},)"
    R"({"id":"l","name":"ls","result":[{"functionResponse":{"response":{"output":null}}}]},)"
    R"({"id":"m","name":"ls","result":[{"functionResponse":{"response":"flat"}}]},)"
    R"({"id":"n","name":"ls"}]})",
    R"({"id":"g6","timestamp":"t","type":"gemini","content":"","toolCalls":[)"
    R"({"id":"s1","name":"run_shell_command","result":[{"functionResponse":{"response":{"output":"Output: x\nExit Code: 1"}}}],"status":"success"},)"
    R"({"id":"s2","name":"run_shell_command","result":[{"functionResponse":{"response":{"output":"Exit Code: 1\nExit Code: 0"}}}],"status":"success"},)"
    R"({"id":"s3","name":"read_file","result":[{"functionResponse":{"response":{"output":"Exit Code: 1"}}}],"status":"success"}]})",
    R"({"id":"i1","timestamp":"t","type":"info","content":"note"})",
    R"({"id":"a1","timestamp":"t","type":"assistant","content":{"text":"one part"}})",
    R"({"id":"e1","timestamp":"t","type":"error","content":[]})",
};

// Ends the last record with a newline too, so nothing built here has a torn last line; the case
// that needs one puts its text together by hand.
std::string joined(const std::vector<std::string>& records) {
    std::string text;
    for (const auto& record : records) {
        text += record + "\n";
    }
    return text;
}

// Dropping the header's closing brace reopens the object, so the message list becomes one more
// member of it. An empty list of messages still gives valid JSON, since the comma goes only
// between messages.
std::string document(const std::vector<std::string>& messages) {
    std::string text = kHeader.substr(0, kHeader.size() - 1) + ",\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        text += (i > 0 ? ",\n" : "\n") + messages[i];
    }
    return text + "\n]}";
}

struct Case {
    const char* name;
    std::string text;
    bool log;
    bool fast;  // whether the fast way takes it
};

// A row marked false asserts just that the fast way declines the text; what the strict converter
// makes of it is not checked. A row marked true also needs the strict conversion to succeed.
std::vector<Case> cases() {
    std::vector<std::string> log{kHeader, R"({"$set":{"lastUpdated":"l2","directories":["/other"]}})"};
    log.insert(log.end(), kMessages.begin(), kMessages.end());
    // Rows that look alike can differ in the flag. The shared messages hold an error record with
    // an empty content list and are taken, while an error record with the text "quota" is
    // declined. An unreadable reply is declined even when the next line rewinds to it. In the
    // rewind row, g1 is written both before and after u2, so its second text has to land at the
    // first place for the rewind to u2 to leave it in.
    return {
        {"every form, as a log", joined(log), true, true},
        {"every form, as a document", document(kMessages), false, true},
        {"a reply written again takes its first place; rewinds take replies out",
         joined({kHeader, R"({"id":"u1","timestamp":"t","type":"user","content":"a"})",
                 R"({"id":"g1","timestamp":"t","type":"gemini","content":"","tokens":{"input":4,"output":1}})",
                 R"({"id":"u2","timestamp":"t","type":"user","content":"b"})",
                 R"({"id":"g1","timestamp":"t","type":"gemini","content":"again","tokens":{"input":9,"output":2},"model":"m"})",
                 R"({"id":"g2","timestamp":"t","type":"gemini","content":"gone","tokens":{"output":3},"model":"m"})",
                 R"({"id":"g3","timestamp":"t","type":"gemini","content":"back later","tokens":{"output":1}})",
                 R"({"id":"g4","timestamp":"t","type":"gemini","content":"no tokens"})",
                 R"({"$rewindTo":"u2"})", R"({"id":"g3","timestamp":"t","type":"gemini","content":"back"})",
                 R"({"id":"g5","timestamp":"t","type":"gemini","content":"x","tokens":{"output":8}})",
                 R"({"$rewindTo":"unknown"})", R"({"id":"u3","timestamp":"t","type":"user","content":"c"})"}),
         true, true},
        {"blank lines, CRLF, values that are no record, a torn last line",
         "\n" + kHeader + "\r\n  \n[1,2]\n42\n" + R"({"$rewindTo":5,"id":"u1","timestamp":"t","type":"user","content":"a"})" +
             "\r\n" + R"({"other":true})" + "\n" + R"({"id":"u2","timestamp":"t","type":"us)",
         true, true},
        {"a header again merges with what came before",
         joined({R"({"$set":{"lastUpdated":"early","kind":"x"}})", kHeader,
                 R"({"id":"u1","timestamp":"t","type":"user","content":"a"})",
                 R"({"sessionId":"sid2","projectHash":"h2","startTime":"s2","lastUpdated":"l3"})"}),
         true, true},
        {"a message list replaced whole",
         joined({kHeader, R"({"id":"u1","timestamp":"t","type":"user","content":"a"})",
                 R"({"$set":{"messages":[{"id":"u9","timestamp":"t","type":"user","content":"z"}]}})"}),
         true, false},
        {"a header that brings its messages",
         joined({R"({"sessionId":"sid","projectHash":"h","startTime":"s","lastUpdated":"l","messages":[]})"}), true,
         false},
        {"a record with a name given twice",
         joined({kHeader, R"({"id":"u1","timestamp":"t","type":"user","content":"a","content":"b"})"}), true, false},
        {"a message that does not read",
         joined({kHeader, R"({"id":"u1","timestamp":"t","type":"user","content":null})"}), true, false},
        {"counts that do not read",
         joined({kHeader, R"({"id":"g1","timestamp":"t","type":"gemini","content":"a","tokens":{"input":-1}})"}), true,
         false},
        {"a reply taken out that does not read",
         joined({kHeader, R"({"id":"g1","timestamp":"t","type":"gemini","content":"a","tokens":{},"toolCalls":3})",
                 R"({"$rewindTo":"g1"})"}),
         true, false},
        {"an error notice, which the converter marks as a failed reply",
         joined({kHeader, R"({"id":"e2","timestamp":"t","type":"error","content":"quota"})"}), true, false},
        {"a log without a header", joined({R"({"id":"u1","timestamp":"t","type":"user","content":"a"})"}), true,
         false},
        {"a document whose header does not read", R"({"sessionId":"sid","messages":[]})", false, false},
    };
}

TEST(GeminiFastConverter, WritesWhatTheConverterWritesOrLeavesItToIt) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto strict = c.log ? parser::parse_session_log(c.text) : parser::parse_session(c.text);
        // A parse failure is passed on as the expected result, so expected holds a value only if
        // strict does; the header checks below rely on that when they dereference strict.
        const Result<std::string> expected =
            strict ? converter::to_transcript(*strict, kCwd, "sid") : Result<std::string>(fail(strict.error()));
        const auto fast = FastSession::read(c.text, c.log);
        std::string written;
        // The fast way may decline while reading or while writing, and both count as not taken. If
        // the read declines, there is no session and the write isn't called.
        const bool drawn = fast && fast->write_transcript(kCwd, written);
        // Taking a text that should be declined fails as well. This assertion ends the whole test,
        // so the rows after a wrong one are not run.
        ASSERT_EQ(drawn, c.fast);
        if (!drawn) {
            continue;
        }
        ASSERT_TRUE(expected.has_value()) << expected.error();
        EXPECT_EQ(written, *expected);
        const auto& header = fast->header();
        EXPECT_EQ(header.session_id, strict->session_id);
        EXPECT_EQ(header.project_hash, strict->project_hash);
        EXPECT_EQ(header.start_time, strict->start_time);
        EXPECT_EQ(header.last_updated, strict->last_updated);
        EXPECT_EQ(header.directories, strict->directories);
        EXPECT_TRUE(header.messages.empty());
        // The messages as the placement reads them, in order; it stops where asked.
        std::vector<std::string> seen;
        // Returning false asks for the next message. Joining id and content lets one comparison
        // cover order, count and text, so a rewritten reply must show up where the strict list has
        // it.
        EXPECT_TRUE(fast->visit_messages([&](const parser::GeminiMessage& message) {
            seen.push_back(message.id + ":" + message.content);
            return false;
        }));
        std::vector<std::string> ids;
        for (const auto& message : strict->messages) {
            ids.push_back(message.id + ":" + message.content);
        }
        EXPECT_EQ(seen, ids);
        std::size_t visited = 0;
        // Returning true stops the visit. The callback does so on its first call, so with two or
        // more messages a visit that went on would push visited past 1. Stopping early still gives
        // true and is no failure.
        EXPECT_TRUE(fast->visit_messages([&](const parser::GeminiMessage&) { return ++visited == 1; }));
        // The minimum allows for a session without messages, where visited stays 0.
        EXPECT_EQ(visited, std::min<std::size_t>(1, ids.size()));
    }
}

}  // namespace
}  // namespace tessaroke::providers::gemini::fast_converter
