/*
 * Tests of how Gemini session text becomes a session, working on strings in memory with no files.
 * They enter at three points: parse_session_log folds a log of one JSON record per line,
 * parse_session reads a single whole document, and content_text turns one message's content into
 * display text. The two session parsers differ in tolerance: the log fold passes over a line it
 * cannot parse, while one malformed message makes parse_session refuse the whole document. Small
 * builders supply the surrounding JSON, so that each case spells out just the part under test.
 */
#include "providers/gemini/parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaroke::providers::gemini::parser {
namespace {

// A log's opening record, which carries no messages: those come from the lines that a test appends
// after it.
constexpr std::string_view kHeader =
    R"({"sessionId":"s1","projectHash":"h","startTime":"2026-06-01T08:00:00.000Z","lastUpdated":"2026-06-01T08:00:00.000Z"})";

// Both arguments are spliced into the JSON as they are, so they must hold no quote, backslash or
// control character that would need escaping.
std::string message(const std::string& id, const std::string& content = "x") {
    return R"({"id":")" + id + R"(","timestamp":"t","type":"user","content":")" + content + R"("})";
}

// Flattens the messages in their stored order, so one string comparison checks ids, contents,
// order and count together. Messages a and b with the default content give "a=x;b=x;", and no
// messages give "".
std::string ids_and_contents(const GeminiSession& session) {
    std::string out;
    for (const auto& m : session.messages) {
        out += m.id + "=" + m.content + ";";
    }
    return out;
}

TEST(GeminiLogFold, FoldsAsTheToolsLoaderDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // after the header
        std::string expected;
    };
    // Each case folds its lines from top to bottom. In the rewind case a, b and c are appended,
    // then rewinding to b removes b itself as well as c, leaving "a=x;". In the set case a is
    // replaced by m, and the b that follows is appended to the new list, giving "m=y;b=x;".
    const std::vector<Case> cases{
        {"appends in order", {message("a"), message("b")}, "a=x;b=x;"},
        {"a repeated id replaces in place", {message("a"), message("b"), message("a", "new")}, "a=new;b=x;"},
        {"rewind drops the message and all after it",
         {message("a"), message("b"), message("c"), R"({"$rewindTo":"b"})"},
         "a=x;"},
        {"rewind to an unknown id drops all", {message("a"), R"({"$rewindTo":"zz"})"}, ""},
        {"set messages replaces them all",
         {message("a"), R"({"$set":{"messages":[{"id":"m","timestamp":"t","type":"user","content":"y"}]}})",
          message("b")},
         "m=y;b=x;"},
        {"lines that do not parse are passed over", {message("a"), "{\"id\":\"b\",", "", message("c")}, "a=x;c=x;"},
        {"unknown records are ignored", {R"({"kind":"noise"})", "[1,2]", message("a")}, "a=x;"},
        {"a torn last line is passed over", {message("a"), R"({"id":"b","timestamp":"2026-)"}, "a=x;"},
    };
    for (const auto& c : cases) {
        std::string text(kHeader);
        for (const auto& line : c.lines) {
            // The newline goes before each line, so the text ends without one. The torn last line
            // therefore reaches the parser as a write cut off partway would leave it.
            text += "\n" + line;
        }
        const auto session = parse_session_log(text);
        ASSERT_TRUE(session.has_value()) << c.name << ": " << session.error();
        EXPECT_EQ(ids_and_contents(*session), c.expected) << c.name;
    }
}

TEST(GeminiLogFold, SetMergesIntoTheHeader) {
    // The record sets two header fields and leaves out startTime, which must keep the header's
    // value. The 3 among the directories is not a string: it is dropped and the path beside it is
    // kept.
    const auto session = parse_session_log(std::string(kHeader) +
                                           "\n{\"$set\":{\"lastUpdated\":\"2026-06-02T00:00:00Z\",\"directories\":"
                                           "[\"/home/u/app\",3]}}\n");
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->last_updated, "2026-06-02T00:00:00Z");
    EXPECT_EQ(session->start_time, "2026-06-01T08:00:00.000Z");
    EXPECT_EQ(session->directories, std::vector<std::string>{"/home/u/app"});
}

TEST(GeminiLogFold, WithoutAHeaderTheTextIsOneDocument) {
    const std::string document =
        R"({"sessionId":"s","projectHash":"h","startTime":"a","lastUpdated":"b","messages":[)" + message("a") + "]}";
    const auto session = parse_session_log(document);
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(ids_and_contents(*session), "a=x;");
    // A "$set" alone is no header.
    EXPECT_FALSE(parse_session_log(R"({"$set":{"sessionId":"s"}})").has_value());
}

TEST(GeminiContent, ReadsAsTheToolShowsIt) {
    // Four base64 characters carry three bytes, so 4096 / 4 * 3 = 3072, and 3072 / 1024 gives the
    // "3.0 KB" expected below. There is no padding to subtract.
    const std::string png_3k(4096, 'A');  // 3072 bytes once decoded
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"("plain")", "plain"},
        {R"({"text":"one part"})", "one part"},
        // A thought part is reasoning, read apart from the answer.
        {R"(["a",{"text":"b"},{"text":"c","thought":true}])", "ab"},
        {R"([{"functionCall":{"id":"1","name":"read_file","args":{}}}])", "[Function Call: read_file]"},
        {R"([{"functionResponse":{"id":"1","name":"ls","response":{}}}])", "[Function Response: ls]"},
        {R"([{"text":"see "},{"inlineData":{"mimeType":"image/png","data":")" + png_3k + R"("}}])",
         "see [Image: image/png, 3.0 KB]"},
        {R"([])", ""},
    };
    for (const auto& [json_text, expected] : cases) {
        const auto content = content_text(nlohmann::json::parse(json_text));
        ASSERT_TRUE(content.has_value()) << json_text;
        EXPECT_EQ(*content, expected) << json_text;
    }
    // A number is refused both as an element of a list and as the whole content, unlike the empty
    // list above, which is valid and reads as "".
    EXPECT_FALSE(content_text(nlohmann::json::parse("[1]")).has_value());
    EXPECT_FALSE(content_text(nlohmann::json::parse("3")).has_value());
}

// The unknown "extra" key is in every document built here, so each accepted case also shows that
// unknown top-level keys do no harm. The message is inserted unescaped and must be complete JSON.
std::string document_with(const std::string& message_json) {
    return R"({"sessionId":"s","projectHash":"h","startTime":"a","lastUpdated":"b","extra":{"x":1},"messages":[)" +
           message_json + "]}";
}

TEST(GeminiDocument, AcceptsWhatTheToolWritesAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::string message;
        // Whether the whole document is accepted; the values read from it are not compared here.
        bool parses;
    };
    // The refused cases mostly break one field of an otherwise acceptable message, so the field
    // named is what decides. For the counts, 4294967296 is 2^32, one more than 32 unsigned bits
    // can hold.
    const std::vector<Case> cases{
        {"minimal", R"({"id":"a","timestamp":"t","type":"user","content":""})", true},
        {"tokens null", R"({"id":"a","timestamp":"t","type":"gemini","content":"","tokens":null})", true},
        {"tokens without thoughts and tool",
         R"({"id":"a","timestamp":"t","type":"gemini","content":"","tokens":{"input":1,"output":2,"cached":0,"total":3}})",
         true},
        {"result as one part",
         R"({"id":"a","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"c","name":"n","result":{"text":"r"}}]})",
         true},
        {"result as a string",
         R"({"id":"a","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"c","name":"n","result":"r"}]})",
         true},
        {"a thought without a subject",
         R"({"id":"a","timestamp":"t","type":"gemini","content":"","thoughts":[{"description":"d","timestamp":"t"}]})",
         true},
        {"a thought whose subject is no text",
         R"({"id":"a","timestamp":"t","type":"gemini","content":"","thoughts":[{"subject":3,"description":"d","timestamp":"t"}]})",
         false},
        {"content missing", R"({"id":"a","timestamp":"t","type":"user"})", false},
        {"content a number", R"({"id":"a","timestamp":"t","type":"user","content":5})", false},
        {"id twice: the last wins", R"({"id":"a","id":"b","timestamp":"t","type":"user","content":""})", true},
        {"count above u32", R"({"id":"a","timestamp":"t","type":"gemini","content":"","tokens":{"input":4294967296}})",
         false},
        {"negative count", R"({"id":"a","timestamp":"t","type":"gemini","content":"","tokens":{"input":-1}})", false},
        {"fractional count", R"({"id":"a","timestamp":"t","type":"gemini","content":"","tokens":{"input":1.5}})",
         false},
        {"result a number",
         R"({"id":"a","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"c","name":"n","result":4}]})",
         false},
        {"toolCalls not a list", R"({"id":"a","timestamp":"t","type":"gemini","content":"","toolCalls":{}})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_session(document_with(c.message)).has_value(), c.parses) << c.name;
    }
    EXPECT_FALSE(parse_session("").has_value());
    EXPECT_FALSE(parse_session("{}").has_value());
}

TEST(GeminiDocument, KeepsWhatTheConversionNeeds) {
    // The first tool call has null for args and result plus two further keys; the second has an
    // empty list as its result and no args at all. The tokens leave out the thoughts and tool
    // counts.
    const auto session = parse_session(document_with(
        R"({"id":"a","timestamp":"t","type":"gemini","content":"","toolCalls":[)"
        R"({"id":"c1","name":"n","args":null,"result":null,"displayName":"N","resultDisplay":{"fileDiff":"d"}},)"
        R"({"id":"c2","name":"n","result":[]}],"thoughts":null,"tokens":{"input":1,"output":2,"cached":0}})"));
    ASSERT_TRUE(session.has_value()) << session.error();
    const auto& m = session->messages.at(0);
    ASSERT_TRUE(m.tool_calls.has_value());
    const auto& first = m.tool_calls->at(0);
    // An explicit null reads as no value, just as a missing key would.
    EXPECT_FALSE(first.args.has_value());
    EXPECT_FALSE(first.result.has_value());
    // The two extras are displayName and resultDisplay. Keys that have a field of their own, such
    // as args, are not repeated here even when they are null.
    EXPECT_EQ(first.extra.size(), 2u);
    EXPECT_EQ(first.extra.at("resultDisplay"), nlohmann::json::parse(R"({"fileDiff":"d"})"));
    // An empty list is a result that is present but has no parts, which must stay distinct from
    // the null of the first call.
    ASSERT_TRUE(m.tool_calls->at(1).result.has_value());
    EXPECT_TRUE(m.tool_calls->at(1).result->empty());
    EXPECT_FALSE(m.thoughts.has_value());
    ASSERT_TRUE(m.tokens.has_value());
    // Counts that the tokens object leaves out read as zero, while a null tokens object is
    // accepted too, as the cases above show.
    EXPECT_EQ(m.tokens->tool, 0u);
    EXPECT_EQ(m.tokens->thoughts, 0u);
}

}  // namespace
}  // namespace tessaroke::providers::gemini::parser
