#include "providers/gemini/converter.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "providers/gemini/gemini_fixture.h"

namespace tessaroke::providers::gemini::converter {
namespace {

using json = nlohmann::json;
using Path = std::filesystem::path;
using tessaroke::testing::read_file;
using tessaroke::testing::write_file;

class GeminiConverter : public ::testing::Test {
protected:
    Path canonical(const std::string& session_id) const { return home_.canonical(session_id); }

    // The canonical lines of the messages after a first one, in a session that names its folder
    // among its workspace folders.
    std::vector<json> convert_messages(const std::string& messages) {
        const Path file = home_.root() / "s" / "chats" / "session-x.json";
        write_file(file, home_.fill(R"({"sessionId":"sid","projectHash":"@HASH@","startTime":"a","lastUpdated":"b",)"
                                    R"("directories":["@CWD@"],"messages":[)"
                                    R"({"id":"u0","timestamp":"t0","type":"user","content":"first"},)" +
                                    messages + "]}"));
        const auto written = convert_to_canonical_file(file, "session-x");
        EXPECT_TRUE(written.has_value()) << written.error();
        std::vector<json> lines;
        const std::string text = read_file(canonical("session-x"));
        for (const auto line : tessaroke::common::split_lines(text)) {
            lines.push_back(json::parse(line));
        }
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
        const std::string session_id = file.stem().string();
        const auto written = convert_to_canonical_file(file, session_id);
        ASSERT_TRUE(written.has_value()) << session_id << ": " << written.error();
        EXPECT_EQ(*written, canonical(session_id));
        EXPECT_EQ(read_file(*written), home_.golden(session_id)) << session_id;
    }
}

TEST_F(GeminiConverter, MessageLines) {
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> expected;  // each line without uuid, timestamp, sessionId, provider, cwd, userType
    };
    const std::vector<Case> cases{
        {"plain user text",
         R"({"id":"u","timestamp":"t","type":"user","content":"hi"})",
         {R"({"message":{"content":"hi","role":"user"},"providerMetadata":{"gemini_type":"user","has_thoughts":false,"has_tool_calls":false},"type":"user"})"}},
        {"thoughts then text",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"Done.","thoughts":[{"subject":"A","description":"a","timestamp":"t1"},{"subject":"B","description":"b","timestamp":"t2"}]})",
         {R"({"message":{"content":[{"thinking":"A: a","type":"thinking"},{"thinking":"B: b","type":"thinking"},{"text":"Done.","type":"text"}],"role":"assistant"},"providerMetadata":{"gemini_thoughts":[{"description":"a","subject":"A","timestamp":"t1"},{"description":"b","subject":"B","timestamp":"t2"}],"gemini_type":"gemini","has_thoughts":true,"has_tool_calls":false},"type":"assistant"})"}},
        {"empty content and empty thoughts",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"","thoughts":[]})",
         {R"({"message":{"content":"","role":"assistant"},"providerMetadata":{"gemini_thoughts":[],"gemini_type":"gemini","has_thoughts":true,"has_tool_calls":false},"type":"assistant"})"}},
        {"a notice is meta",
         R"({"id":"i","timestamp":"t","type":"info","content":"note"})",
         {R"({"message":{"content":"note","role":"assistant"},"providerMetadata":{"gemini_type":"info","has_thoughts":false,"has_tool_calls":false},"type":"meta"})"}},
        {"tokens",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"x","model":"m","tokens":{"input":10,"output":5,"cached":3,"thoughts":7,"tool":2,"total":27}})",
         {R"({"message":{"content":"x","model":"m","role":"assistant","usage":{"cache_read_input_tokens":3,"input_tokens":10,"output_tokens":14}},"providerMetadata":{"gemini_type":"gemini","has_thoughts":false,"has_tool_calls":false},"type":"assistant"})"}},
        {"tool lines only",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"call_1","name":"ls","args":{"b":1,"a":2},"result":[{"functionResponse":{"response":{"output":"ok"}}}],"status":"success"}]})",
         {R"({"message":{"content":[{"id":"call_1","input":{"a":2,"b":1},"name":"ls","type":"tool_use"}],"role":"assistant"},"providerMetadata":{"gemini_type":"tool_call","tool_status":"success"},"type":"assistant"})",
          R"({"message":{"content":[{"content":"\"ok\"","is_error":false,"tool_use_id":"call_1","type":"tool_result"}],"role":"user"},"providerMetadata":{"gemini_type":"tool_result"},"type":"user"})"}},
        {"calls with and without results, then the text",
         R"({"id":"g","timestamp":"t","type":"gemini","content":"ok","toolCalls":[{"id":"A","name":"n","result":[],"status":"error"},{"id":"B","name":"n"}]})",
         {R"({"message":{"content":[{"id":"A","input":null,"name":"n","type":"tool_use"}],"role":"assistant"},"providerMetadata":{"gemini_type":"tool_call","tool_status":"error"},"type":"assistant"})",
          R"({"message":{"content":[{"content":"[]","is_error":true,"tool_use_id":"A","type":"tool_result"}],"role":"user"},"providerMetadata":{"gemini_type":"tool_result"},"type":"user"})",
          R"({"message":{"content":[{"id":"B","input":null,"name":"n","type":"tool_use"}],"role":"assistant"},"providerMetadata":{"gemini_type":"tool_call","tool_status":null},"type":"assistant"})",
          R"({"message":{"content":"ok","role":"assistant"},"providerMetadata":{"gemini_type":"gemini","has_thoughts":false,"has_tool_calls":true},"type":"assistant"})"}},
    };
    for (const auto& c : cases) {
        auto lines = convert_messages(c.message);
        ASSERT_EQ(lines.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i]["sessionId"], "sid") << c.name;
            EXPECT_EQ(lines[i]["cwd"], home_.cwd()) << c.name;
            EXPECT_EQ(lines[i]["userType"], "external") << c.name;
            for (const char* key : {"uuid", "timestamp", "sessionId", "provider", "cwd", "userType"}) {
                lines[i].erase(key);
            }
            EXPECT_EQ(lines[i], json::parse(c.expected[i])) << c.name << " line " << i;
        }
    }
}

TEST_F(GeminiConverter, ResultTexts) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"([{"functionResponse":{"response":{"error":"bad","a":1}}}])", R"({"a":1,"error":"bad"})"},
        {R"([{"functionResponse":{"name":"n"}}])", R"({"name":"n"})"},
        {R"([{"text":"x"},{"functionResponse":{}}])", R"([{"text":"x"},{"functionResponse":{}}])"},
        {R"({"functionResponse":{"response":{"output":"one part"}}})", R"("one part")"},
    };
    for (const auto& [result, expected] : cases) {
        const auto lines = convert_messages(
            R"({"id":"g","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"c","name":"n","result":)" +
            result + "}]}");
        ASSERT_EQ(lines.size(), 2u) << result;
        EXPECT_EQ(lines[1]["uuid"], "c_result");
        EXPECT_EQ(lines[1]["message"]["content"][0]["content"], expected) << result;
    }
}

TEST_F(GeminiConverter, FailuresWriteNothing) {
    const Path file = home_.root() / "session-f.json";
    const auto convert = [&](const std::string& messages) {
        write_file(
            file,
            home_.fill(R"({"sessionId":"s","projectHash":"@HASH@","startTime":"a","lastUpdated":"b","messages":[)" +
                       messages + "]}"));
        return convert_to_canonical_file(file, "session-f");
    };
    const auto no_cwd = convert("");
    ASSERT_FALSE(no_cwd.has_value());
    EXPECT_EQ(no_cwd.error(),
              "Failed to get canonical path: No CWD available - session will not be cached until CWD is found");

    const std::string located = home_.fill(
        R"({"id":"u","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"l","name":"ls","args":{"dir_path":"@CWD@"}}]},)");
    const auto empty_id = convert(
        located +
        R"({"id":"g","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"","name":"n","result":[]}]})");
    ASSERT_FALSE(empty_id.has_value());
    EXPECT_EQ(empty_id.error(), "Tool result missing required fields: id='', content length=2");
    EXPECT_FALSE(std::filesystem::exists(canonical("session-f")));
    // Without a result the same call is only a tool-call line.
    ASSERT_TRUE(convert(located +
                        R"({"id":"g","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"","name":"n"}]})")
                    .has_value());

    // A bad rewrite leaves the earlier file as it was.
    const std::string before = read_file(canonical("session-f"));
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 1);
    const auto bad = convert(R"({"id":1})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Failed to parse Gemini session JSON");
    EXPECT_EQ(read_file(canonical("session-f")), before);

    const auto missing = convert_to_canonical_file(home_.root() / "nope.json", "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Failed to read Gemini JSON file: \"" + (home_.root() / "nope.json").string() + "\"");
}

TEST_F(GeminiConverter, ALogBesideTheLegacyDocumentIsRead) {
    const Path chats = home_.root() / "p" / "chats";
    write_file(chats / "session-a.json", "not json");
    write_file(
        chats / "session-a.jsonl",
        home_.fill(
            R"({"sessionId":"s","projectHash":"@HASH@","startTime":"a","lastUpdated":"b","directories":["@CWD@"]})"
            "\n"
            R"({"id":"u","timestamp":"t","type":"user","content":"hi"})"
            "\n"));
    EXPECT_EQ(session_source(chats / "session-a.json"), chats / "session-a.jsonl");
    ASSERT_TRUE(convert_to_canonical_file(chats / "session-a.json", "session-a").has_value());
}

}  // namespace
}  // namespace tessaroke::providers::gemini::converter
