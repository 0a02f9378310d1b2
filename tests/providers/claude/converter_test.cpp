#include "providers/claude/converter.h"

#include <algorithm>

#include <gtest/gtest.h>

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
    if (!entry) {
        return "unreadable: " + entry.error();
    }
    const auto converted = converter::to_canonical(*entry);
    if (!converted) {
        return "error: " + converted.error();
    }
    if (!*converted) {
        return "nothing";
    }
    return canonical::to_line(**converted).value();
}

TEST(ToCanonical, FillsTheCanonicalLineFromOneTranscriptLine) {
    const std::string ids = R"("uuid":"u1","timestamp":"2025-06-01T10:00:00Z","sessionId":"s1")";
    const struct {
        const char* name;
        std::string line;
        std::string expected;
    } cases[] = {
        {"kinds without a canonical form", R"({"type":"system","subtype":"x"})", "nothing"},
        {"snapshot even with everything", R"({"type":"file-history-snapshot",)" + ids + R"(,"message":{"role":"user","content":"x"}})",
         "nothing"},
        {"summary", R"({"type":"summary","summary":"s"})", "nothing"},
        {"first missing id is named", R"({"type":"user","sessionId":"s"})", "error: Missing uuid in Claude entry"},
        {"missing timestamp", R"({"type":"user","uuid":"u","sessionId":"s"})", "error: Missing timestamp in Claude entry"},
        {"missing session id", R"({"type":"meta","uuid":"u","timestamp":"t"})", "error: Missing sessionId in Claude entry"},
        {"message that is not canonical content", R"({"type":"user",)" + ids + R"(,"message":{"role":"user","content":5}})",
         "error: Failed to parse message content"},
        {"block of an unknown kind", R"({"type":"assistant",)" + ids + R"(,"message":{"role":"assistant","content":[{"type":"hologram"}]}})",
         "error: Failed to parse message content"},
        {"a pasted screenshot leaves the words",
         R"({"type":"user",)" + ids +
             R"(,"message":{"role":"user","content":[{"type":"text","text":"why?"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}]}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":[{"type":"text","text":"why?"}]}})"},
        {"no message: an empty assistant text",
         R"({"type":"user",)" + ids + R"(})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"assistant","content":""}})"},
        {"empty tool result reads (no output), a blank one stays",
         R"({"type":"user",)" + ids +
             R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":""},{"type":"tool_result","tool_use_id":"t2","content":" ","is_error":true}]}})",
         R"j({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"(no output)"},{"type":"tool_result","tool_use_id":"t2","content":" ","is_error":true}]}})j"},
        {"a sub-agent's result: array content",
         R"({"type":"user",)" + ids +
             R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]},"toolUseResult":{"agentId":"x1","status":"completed"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a\nb"}]},"toolUseResult":{"agentId":"x1","status":"completed"}})"},
        {"empty and \"null\" parents are absent", R"({"type":"user",)" + ids + R"(,"parentUuid":"null","message":{"role":"user","content":"x"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"x"}})"},
        {"a compaction's summary is marked",
         R"({"type":"user",)" + ids + R"(,"isCompactSummary":true,"isVisibleInTranscriptOnly":true,"message":{"role":"user","content":"This session is being continued"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"This session is being continued"},"providerMetadata":{"isCompactSummary":true}})"},
        {"an unflagged line has no metadata", R"({"type":"user",)" + ids + R"(,"isCompactSummary":false,"message":{"role":"user","content":"x"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","type":"user","sessionId":"s1","provider":"claude-code","message":{"role":"user","content":"x"}})"},
        {"other parents stay", R"({"type":"user",)" + ids + R"(,"parentUuid":"Null","message":{"role":"user","content":"x"}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","type":"user","sessionId":"s1","provider":"claude-code","parentUuid":"Null","message":{"role":"user","content":"x"}})"},
        {"every carried field, in canonical order; the unused ones dropped",
         R"({"toolUseResult":[1,{"z":1,"a":2}],"requestId":"r","isMeta":false,"userType":"external","isSidechain":true,"parentUuid":"p","version":"1.0","gitBranch":"main","cwd":"/w","subtype":"s","content":"c","messageId":"m","snapshot":{},"type":"assistant",)" +
             ids + R"(,"message":{"role":"assistant","content":"hi","model":"m1","usage":{"output_tokens":2}}})",
         R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","type":"assistant","sessionId":"s1","provider":"claude-code","cwd":"/w","gitBranch":"main","version":"1.0","parentUuid":"p","isSidechain":true,"userType":"external","message":{"role":"assistant","content":"hi","model":"m1","usage":{"output_tokens":2}},"isMeta":false,"requestId":"r","toolUseResult":[1,{"a":2,"z":1}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_line(c.line), c.expected) << c.name;
    }
}

TEST(ConvertToCanonicalFile, WritesTheGoldenFileAndLogsEachLineLeftOut) {
    const FixtureHome home;
    const auto path = converter_utils::convert_to_canonical_file(home.project() / "s-basic.jsonl", "s-basic", std::nullopt);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, home.canonical("s-basic"));
    EXPECT_EQ(test::read_file(*path), home.golden("s-basic"));

    // Line numbers count every line, the blank one included.
    const auto logged = test::provider_log(home.root());
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[0].level, "DEBUG");
    EXPECT_TRUE(logged[0].message.starts_with("Failed to parse line 3: ")) << logged[0].message;
    EXPECT_TRUE(logged[1].message.starts_with("Failed to parse line 5: ")) << logged[1].message;
    EXPECT_EQ(logged[2], (LogLine{"DEBUG", "Failed to convert line 12: Missing uuid in Claude entry"}));
    EXPECT_EQ(logged[3], (LogLine{"DEBUG", "Failed to convert line 13: Failed to parse message content"}));
    EXPECT_EQ(logged[4].message,
              "Failed to parse line 14: unknown variant `User`, expected one of `user`, `assistant`, `meta`, `system`, "
              "`file-history-snapshot`, `summary`");
}

TEST(ConvertToCanonicalFile, LeftOutBlocksAreCountedOnceForTheFile) {
    const FixtureHome home;
    const std::string envelope =
        R"("timestamp":"2026-01-02T10:00:00.020Z","sessionId":"s-shots","cwd":")" + home.cwd() + R"(")";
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
    EXPECT_NE(written.find(R"("content":[{"type":"text","text":"why?"}])"), std::string::npos) << written;
    EXPECT_NE(written.find(R"({"type":"tool_result","tool_use_id":"toolu_3","content":"Read 1 image"})"), std::string::npos)
        << written;
    EXPECT_EQ(test::provider_log(home.root()),
              (std::vector<LogLine>{{"INFO", "Left out 2 content blocks without a canonical form (images, documents, "
                                             "...) of session s-shots"}}));
}

TEST(ConvertToCanonicalFile, InsertsEachSideTranscriptOnceAfterItsFirstNamingLine) {
    // Beside the transcript, then in <session id>/subagents/; missing ones, further levels,
    // lines that do not convert and unsafe ids insert nothing.
    const FixtureHome home;
    const auto path = converter_utils::convert_to_canonical_file(home.project() / "s-agents.jsonl", "s-agents", std::nullopt);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(test::read_file(*path), home.golden("s-agents"));
    EXPECT_EQ(test::provider_log(home.root()),
              (std::vector<LogLine>{{"WARN", R"(⚠ Ignoring side transcript with an unsafe agent id: "../evil")"},
                                    {"DEBUG", "Failed to convert line 11: Missing uuid in Claude entry"}}));
}

TEST(ConvertToCanonicalFile, NeedsAWorkingFolderFromTheLinesOrTheCaller) {
    const FixtureHome home;
    const auto source = home.project() / "s-nocwd.jsonl";
    const auto without = converter_utils::convert_to_canonical_file(source, "s-nocwd", std::nullopt);
    ASSERT_FALSE(without.has_value());
    EXPECT_EQ(without.error(), "No CWD available - session will not be cached until CWD is found");
    EXPECT_FALSE(std::filesystem::exists(home.root() / ".tessaroke" / "sessions"));

    const auto with = converter_utils::convert_to_canonical_file(source, "s-nocwd", home.cwd());
    ASSERT_TRUE(with.has_value()) << with.error();
    EXPECT_EQ(*with, home.canonical("s-nocwd"));
    const std::string written = test::read_file(*with);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);

    // Nothing that converts, but a place to go: an empty file.
    test::write_file(home.project() / "s-quiet.jsonl", R"({"type":"summary","summary":"s"})" "\n");
    const auto quiet = converter_utils::convert_to_canonical_file(home.project() / "s-quiet.jsonl", "s-quiet", home.cwd());
    ASSERT_TRUE(quiet.has_value()) << quiet.error();
    EXPECT_EQ(test::read_file(*quiet), "");
}

TEST(ConvertToCanonicalFile, TheFirstWorkingFolderOfAnyRecordDecidesThePlace) {
    const FixtureHome home;
    std::filesystem::create_directories(home.root() / "first");
    std::filesystem::create_directories(home.root() / "second");
    const std::string first = (home.root() / "first").string();
    const std::string second = (home.root() / "second").string();
    test::write_file(home.project() / "s-moves.jsonl",
                     R"({"type":"user","uuid":"u1","timestamp":"t","sessionId":"x","message":{"role":"user","content":"a"}})" "\n"
                     R"({"type":"system","cwd":")" + first + R"("})" "\n"
                     R"({"type":"user","uuid":"u2","timestamp":"t","sessionId":"x","cwd":")" + second +
                         R"(","message":{"role":"user","content":"b"}})");
    const auto path = converter_utils::convert_to_canonical_file(home.project() / "s-moves.jsonl", "s-moves", std::nullopt);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, home.root() / ".tessaroke/sessions/claude-code/first/s-moves.jsonl");

    const auto unreadable = converter_utils::convert_to_canonical_file(home.project() / "missing.jsonl", "m", home.cwd());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), "No such file or directory");
}

}  // namespace
}  // namespace tessaroke::providers::claude
