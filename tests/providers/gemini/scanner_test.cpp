#include "providers/gemini/scanner.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/gemini/gemini_fixture.h"
#include "providers/gemini/utils.h"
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

// The times the row records: those of the first and the last canonical line, not the folded
// header's start and last update (9,001 ms apart).
TEST_F(GeminiScanner, TimesAreThoseOfTheFirstAndLastLines) {
    const auto sessions = scan_sessions_filtered(gemini(), std::vector<std::string>{"app"});
    ASSERT_TRUE(sessions.has_value());
    for (const auto& s : *sessions) {
        if (s.session_id.ends_with("7c1d2e3f")) {
            ASSERT_TRUE(s.session_start_time && s.session_end_time);
            EXPECT_EQ(*s.duration_ms, 8990);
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
    // Only the session whose hash no path gives is kept, under the listing's name for its folder.
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().project_name, "gemini-broken");
    std::vector<LogLine> warnings;
    for (const auto& line : log()) {
        if (line.level == "WARN") {
            warnings.push_back(line);
        }
    }
    ASSERT_EQ(warnings.size(), 1u);
    const std::string bad = (chats / "session-bad.json").string();
    EXPECT_TRUE(warnings[0].message.starts_with("Failed to parse Gemini session " + bad +
                                                ": Failed to parse Gemini session JSON: "))
        << warnings[0].message;
}

// A hash that no path gives is no reason to lose the session: it is kept under the name the
// project listing shows for its folder, and moves once the folder becomes known.
TEST_F(GeminiScanner, SessionOfAnUnknownFolderIsKeptUnderTheListingName) {
    const Path found = home_.root() / "work" / "found";
    std::filesystem::create_directories(found);
    const std::string hash = utils::project_hash_of(found.string());
    const Path chats = gemini() / "tmp" / hash / "chats";
    write_file(chats / "session-lost.json",
               R"({"sessionId":"lost","projectHash":")" + hash +
                   R"(","startTime":"2026-01-01T00:00:00Z","lastUpdated":"2026-01-01T00:00:05Z","messages":[)"
                   R"({"id":"u","timestamp":"2026-01-01T00:00:01Z","type":"user","content":"hello"}]})");
    const auto sessions = scan_sessions_filtered(gemini(), std::vector<std::string>{hash});
    ASSERT_TRUE(sessions.has_value());
    ASSERT_EQ(sessions->size(), 1u);
    const auto& kept = sessions->front();
    EXPECT_EQ(kept.project_name, "gemini-" + hash.substr(0, 8));
    EXPECT_FALSE(kept.cwd.has_value());
    EXPECT_EQ(kept.file_path, home_.root() / ".tessaroke" / "sessions" / "gemini-code" / ("gemini-" + hash.substr(0, 8)) /
                                  "session-lost.jsonl");
    EXPECT_TRUE(std::filesystem::exists(kept.file_path));

    // The tool names the folder later: the session moves there and its stand-in copy goes.
    write_file(gemini() / "tmp" / hash / ".project_root", found.string());
    const auto again = scan_sessions_filtered(gemini(), std::vector<std::string>{hash});
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().cwd, found.string());
    EXPECT_TRUE(std::filesystem::exists(again->front().file_path));
    EXPECT_FALSE(std::filesystem::exists(kept.file_path));
}

// A log that names no folder is placed by the folders the root's own files name, whichever
// file names them.
TEST_F(GeminiScanner, SessionsArePlacedByTheFoldersTheRootNames) {
    const std::vector<std::string> names{"listed", "trusted", "recorded"};
    std::vector<std::string> folders;
    for (const auto& name : names) {
        folders.push_back((home_.root() / "work" / name).string());
        std::filesystem::create_directories(folders.back());
        const std::string hash = utils::project_hash_of(folders.back());
        write_file(gemini() / "tmp" / hash / "chats" / ("session-" + name + ".jsonl"),
                   R"({"sessionId":")" + name + R"(","projectHash":")" + hash +
                       R"(","startTime":"2026-01-01T00:00:00Z","lastUpdated":"2026-01-01T00:00:05Z"})" "\n"
                       R"({"id":"u","timestamp":"2026-01-01T00:00:01Z","type":"user","content":"hello"})" "\n");
    }
    write_file(gemini() / "projects.json", R"({"projects":{")" + folders[0] + R"(":"listed"}})");
    write_file(gemini() / "trustedFolders.json", R"({")" + folders[1] + R"(":"TRUST_FOLDER"})");
    write_file(gemini() / "tmp" / "elsewhere" / ".project_root", folders[2]);
    const auto sessions = scan_sessions_filtered(gemini(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto found = std::find_if(sessions->begin(), sessions->end(),
                                        [&](const auto& session) { return session.session_id == "session-" + names[i]; });
        ASSERT_NE(found, sessions->end()) << names[i];
        EXPECT_EQ(found->cwd, folders[i]) << names[i];
        EXPECT_EQ(found->project_name, names[i]);
    }
}

TEST_F(GeminiScanner, MissingTmpIsNoSessions) {
    const auto sessions = scan_sessions_filtered(home_.root() / "elsewhere", std::nullopt);
    ASSERT_TRUE(sessions.has_value());
    EXPECT_TRUE(sessions->empty());
}

}  // namespace
}  // namespace tessaroke::providers::gemini::scanner
