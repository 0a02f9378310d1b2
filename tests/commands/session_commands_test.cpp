/*
 * Checks the commands that list projects, store session ratings and read session files, each run
 * by name with JSON arguments through the command fixture. SetUp opens the database first, so a
 * test can add rows with the fixture's helpers and read them back through the commands. Session
 * files are written below the fixture's home folder, and two helpers build the arguments for a
 * whole read and for one limited to leading bytes. Errors are compared as text: the prefix names
 * the operation that failed and the rest gives the cause.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/session_commands.h"
#include "database/projects.h"
#include "database/sessions.h"

namespace tessaroke::commands {
namespace {

using test::Json;

class SessionCommands : public test::CommandTest {
protected:
    void SetUp() override {
        test::CommandTest::SetUp();
        open_database();
    }

    // The session id is sent empty, so what comes back here depends on the provider and the path
    // alone.
    CommandResult content(const std::string& path, const std::string& provider = "claude-code") {
        return run_read(get_session_content, "get_session_content",
                   {{"provider", provider}, {"filePath", path}, {"sessionId", ""}});
    }

    // The limit is taken as JSON and not as a number type, so a test can also send null or a
    // negative number.
    CommandResult head(const std::string& path, Json head_bytes) {
        return run_read(get_session_content, "get_session_content",
                   {{"provider", "claude-code"}, {"filePath", path}, {"sessionId", ""}, {"headBytes", head_bytes}});
    }
};

TEST_F(SessionCommands, ProjectsComeWithCamelCaseKeysAndTheirSessionCount) {
    EXPECT_EQ(run(get_all_projects, "get_all_projects").value(), Json::array());

    auto lone = database::insert_or_get_project("lone", std::nullopt, "/work/lone", "general");
    ASSERT_TRUE(lone.has_value()) << lone.error();
    auto busy = database::insert_or_get_project("busy", std::string("org/busy"), "/work/busy", "node");
    ASSERT_TRUE(busy.has_value()) << busy.error();
    add_session("s1", "codex");
    add_session("s2", "codex");
    ASSERT_TRUE(database::attach_session_to_project("s1", *busy).has_value());
    ASSERT_TRUE(database::attach_session_to_project("s2", *busy).has_value());
    // Puts this project's time far behind the other's, so the expected order does not hang on two
    // inserts made in the same moment. The fixed 1 is compared as `updatedAt` below.
    execute("UPDATE projects SET updated_at = 1 WHERE id = '" + *lone + "'");

    const Json projects = run(get_all_projects, "get_all_projects").value();
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0]["name"], "busy");
    EXPECT_EQ(projects[0]["sessionCount"], 2);
    EXPECT_EQ(projects[0]["githubRepo"], "org/busy");
    // Keys sorted; a null repository is a present null.
    const Json& quiet = projects[1];
    // Comparing the whole key list catches an extra or a missing key as well as a misspelt one.
    std::vector<std::string> keys;
    for (const auto& [key, value] : quiet.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "cwd", "githubRepo", "id", "name", "sessionCount", "type",
                                              "updatedAt"}));
    EXPECT_TRUE(quiet["githubRepo"].is_null());
    EXPECT_EQ(quiet["sessionCount"], 0);
    EXPECT_EQ(quiet["updatedAt"], 1);

    // The single lookup must give the same object as the list, session count of 0 included. An
    // unknown id is a null value and not an error.
    EXPECT_EQ(run(get_project_by_id, "get_project_by_id", {{"projectId", *lone}}).value(), quiet);
    EXPECT_EQ(run(get_project_by_id, "get_project_by_id", {{"projectId", "no-such-id"}}).value(), nullptr);

    // Without a connection both commands fail, so "no such project" (null) and "no database" (an
    // error) stay distinct.
    database::reset_for_tests();
    EXPECT_EQ(run(get_all_projects, "get_all_projects").error(),
              "Failed to get projects: " + std::string(database::kNoConnectionText));
    EXPECT_EQ(run(get_project_by_id, "get_project_by_id", {{"projectId", "x"}}).error(),
              "Failed to get project: " + std::string(database::kNoConnectionText));
}

TEST_F(SessionCommands, RatingsAreSavedAndReadBack) {
    add_session("s1", "codex");
    // A session without a rating reads as null, and so does one that does not exist (`never`
    // below). Only saving tells the two apart: it fails for a missing session.
    EXPECT_EQ(run(get_session_rating, "get_session_rating", {{"sessionId", "s1"}}).value(), nullptr);
    EXPECT_EQ(run(quick_rate_session, "quick_rate_session", {{"sessionId", "s1"}, {"rating", "meh"}}).value(), nullptr);
    EXPECT_EQ(run(get_session_rating, "get_session_rating", {{"sessionId", "s1"}}).value(), "meh");
    EXPECT_EQ(run(quick_rate_session, "quick_rate_session", {{"sessionId", "s1"}, {"rating", "thumbs_up"}}).value(),
              nullptr);
    EXPECT_EQ(run(get_session_rating, "get_session_rating", {{"sessionId", "s1"}}).value(), "thumbs_up");
    EXPECT_EQ(run(get_session_rating, "get_session_rating", {{"sessionId", "never"}}).value(), nullptr);

    const auto missing = run(quick_rate_session, "quick_rate_session", {{"sessionId", "none"}, {"rating", "meh"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Failed to save rating: ")) << missing.error();
}

TEST_F(SessionCommands, SessionContentIsReadFromTheSessionFoldersOnly) {
    const auto cache = home_ / ".tessaroke/sessions/claude-code/demo";
    test::write_file(cache / "s1.jsonl", "{\"type\":\"user\"}\n");
    test::write_file(cache / "empty.jsonl", "");
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this file passes the folder check
    // and fails when its text is checked.
    test::write_file(cache / "bad.jsonl", "\xff\xfe");
    test::write_file(home_ / ".claude/projects/-work/raw.jsonl", "raw\n");
    test::write_file(home_ / ".claude/.credentials.json", "{\"token\":\"secret\"}");
    test::write_file(home_ / "elsewhere.txt", "private");
    // The link lies inside the cache while its target does not, so a check of the path as written
    // would let it through.
    std::filesystem::create_symlink(home_ / "elsewhere.txt", cache / "link.jsonl");

    EXPECT_EQ(content((cache / "s1.jsonl").string()).value(), "{\"type\":\"user\"}\n");
    EXPECT_EQ(content((cache / "empty.jsonl").string()).value(), "");
    EXPECT_EQ(content((home_ / ".claude/projects/-work/raw.jsonl").string()).value(), "raw\n");
    // The cache is readable for every provider; a provider's own folder only for that provider.
    EXPECT_EQ(content((cache / "s1.jsonl").string(), "codex").value(), "{\"type\":\"user\"}\n");

    const std::string refused = "path is not inside the session folders";
    // The first two rows lie in an allowed folder and fail on reading; the others are refused for
    // their place. In the row with `..`, the four steps up from `demo` pass `claude-code`,
    // `sessions` and `.tessaroke` and end in the home folder, where `elsewhere.txt` exists.
    const struct {
        std::string path;
        std::string provider;
        std::string error;
    } cases[] = {
        {(cache / "bad.jsonl").string(), "claude-code", "stream did not contain valid UTF-8"},
        {(cache / "missing.jsonl").string(), "claude-code", "No such file or directory"},
        {(home_ / "elsewhere.txt").string(), "claude-code", refused},
        {(cache / "link.jsonl").string(), "claude-code", refused},
        {(cache / "../../../../elsewhere.txt").string(), "claude-code", refused},
        {(home_ / ".claude/.credentials.json").string(), "claude-code", refused},
        {(home_ / ".claude/projects/-work/raw.jsonl").string(), "codex", refused},
        {".tessaroke/sessions/claude-code/demo/s1.jsonl", "claude-code", refused},
        {"/etc/passwd", "claude-code", refused},
    };
    for (const auto& c : cases) {
        const auto result = content(c.path, c.provider);
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error(), "Failed to read session file for " + c.provider + ": " + c.error) << c.path;
    }
    // An unknown provider is answered before the file matters: this file is readable for others,
    // and the message lacks the "Failed to read" prefix.
    EXPECT_EQ(content((cache / "s1.jsonl").string(), "nobody").error(), "Unsupported provider: nobody");
}

TEST_F(SessionCommands, TheFirstBytesOfSessionContentAreItsWholeLeadingLines) {
    const auto cache = home_ / ".tessaroke/sessions/claude-code/demo";
    // Lines of 8, 7 and 5 bytes with their ends, the last without one as a canonical file has
    // it; the second line holds a two-byte character.
    const std::string text = "{\"a\":1}\n{\"\xc3\xa9\"}\n{\"c\"}";
    test::write_file(cache / "s1.jsonl", text);
    test::write_file(cache / "bad.jsonl", "{}\n\xff\xfe\n{}");
    const auto path = (cache / "s1.jsonl").string();

    // The reply ends at the last line end within the limit, unless the limit reaches the end of
    // the text. 19 stops inside the 5-byte last line and gives the first 8 + 7 = 15 bytes; 20
    // covers the text, so the last line comes too although it has no line end.
    const struct {
        std::uint64_t limit;
        std::string expected;
    } cases[] = {
        {0, ""},
        {7, ""},  // the first line without its end is not a whole line
        {8, "{\"a\":1}\n"},
        {11, "{\"a\":1}\n"},  // cuts inside the two-byte character: its line is left out
        {14, "{\"a\":1}\n"},
        {15, "{\"a\":1}\n{\"\xc3\xa9\"}\n"},
        {19, "{\"a\":1}\n{\"\xc3\xa9\"}\n"},
        {20, text},
        {1'000, text},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(head(path, c.limit).value(), c.expected) << c.limit;
    }
    // The limit of 100 takes in the whole 8-byte file, so the bad second line is among those read.
    EXPECT_EQ(head((cache / "bad.jsonl").string(), 100).error(),
              "Failed to read session file for claude-code: stream did not contain valid UTF-8");
    EXPECT_EQ(head(path, Json(nullptr)).value(), text);  // no limit: the whole, as before
    EXPECT_FALSE(head(path, -1).has_value());
    // A limit does not get round the folder check.
    EXPECT_EQ(head("/etc/passwd", 10).error(),
              "Failed to read session file for claude-code: path is not inside the session folders");
}

}  // namespace
}  // namespace tessaroke::commands
