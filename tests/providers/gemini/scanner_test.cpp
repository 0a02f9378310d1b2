#include "providers/gemini/scanner.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/gemini/gemini_fixture.h"
#include "support/log_lines.h"

namespace tessaroke::providers::gemini::scanner {
namespace {

using Path = std::filesystem::path;
using tessaroke::testing::LogLine;
using tessaroke::testing::write_file;

class GeminiScanner : public ::testing::Test {
protected:
    GeminiScanner() { home_.install(); }
    Path gemini() const { return home_.gemini(); }
    std::vector<LogLine> log() const {
        return tessaroke::testing::log_lines(tessaroke::testing::log_file(home_.root(), "gemini-code"));
    }
    test::FixtureHome home_;
};

TEST_F(GeminiScanner, OneSessionPerStemAcrossCopies) {
    const auto sessions = scan_sessions_filtered(gemini(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    std::vector<std::string> ids;
    for (const auto& s : *sessions) {
        ids.push_back(s.session_id);
        EXPECT_EQ(s.provider, "gemini-code");
        EXPECT_EQ(s.project_name, "app");
        EXPECT_EQ(s.cwd, home_.cwd());
        EXPECT_EQ(s.project_hash, home_.hash());
        EXPECT_EQ(s.file_name, s.session_id + ".jsonl");
        EXPECT_EQ(s.file_path, home_.data() / "sessions" / "gemini-code" / "app" / s.file_name);
        EXPECT_EQ(s.file_size, std::filesystem::file_size(s.file_path));
        EXPECT_FALSE(s.content.has_value());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids,
              (std::vector<std::string>{"session-2025-10-02T09-30-3f2a9c1b", "session-2026-06-01T08-00-7c1d2e3f"}));
    EXPECT_EQ(log().back(), (LogLine{"INFO", "📊 Found 2 Gemini sessions"}));
}

TEST_F(GeminiScanner, TimesOfTheFoldedHeader) {
    const auto sessions = scan_sessions_filtered(gemini(), std::vector<std::string>{"app"});
    ASSERT_TRUE(sessions.has_value());
    for (const auto& s : *sessions) {
        if (s.session_id.ends_with("7c1d2e3f")) {
            ASSERT_TRUE(s.session_start_time && s.session_end_time);
            EXPECT_EQ(*s.duration_ms, 9001);
        }
    }
}

TEST_F(GeminiScanner, SelectionAndFailures) {
    const auto none = scan_sessions_filtered(gemini(), std::vector<std::string>{});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log().back(), (LogLine{"INFO", "📊 Found 0 Gemini sessions"}));

    const Path chats = gemini() / "tmp" / "broken" / "chats";
    write_file(chats / "session-bad.json", "{");
    write_file(
        chats / "session-late.json",
        R"({"sessionId":"s","projectHash":"other","startTime":"2026-01-01T00:00:00Z","lastUpdated":"soon","messages":[)"
        R"({"id":"u","timestamp":"t","type":"user","content":"/home/u/app"}]})");
    write_file(chats / "notes.json", "{");
    write_file(chats / "session-x.json.bak", "{");
    write_file(chats / "logs.json", "[]");
    write_file(gemini() / "tmp" / "bin" / "chats" / "session-bin.json", "{");
    const auto sessions = scan_sessions_filtered(gemini(), std::vector<std::string>{"broken"});
    ASSERT_TRUE(sessions.has_value());
    EXPECT_TRUE(sessions->empty());
    std::vector<LogLine> warnings;
    for (const auto& line : log()) {
        if (line.level == "WARN") {
            warnings.push_back(line);
        }
    }
    ASSERT_EQ(warnings.size(), 2u);
    const std::string bad = (chats / "session-bad.json").string();
    const std::string late = (chats / "session-late.json").string();
    std::sort(warnings.begin(), warnings.end());
    EXPECT_TRUE(warnings[0].message.starts_with("Failed to parse Gemini session " + bad +
                                                ": Failed to parse Gemini session JSON: "))
        << warnings[0].message;
    // A hash that no path gives: nothing to place the transcript by.
    EXPECT_EQ(warnings[1].message, "Failed to parse Gemini session " + late +
                                       ": Failed to convert to canonical format: Failed to get canonical path: No CWD "
                                       "available - session will not be cached until CWD is found");
}

TEST_F(GeminiScanner, MissingTmpIsNoSessions) {
    const auto sessions = scan_sessions_filtered(home_.root() / "elsewhere", std::nullopt);
    ASSERT_TRUE(sessions.has_value());
    EXPECT_TRUE(sessions->empty());
}

}  // namespace
}  // namespace tessaroke::providers::gemini::scanner
