/*
 * Runs the get_session_git_diff command body directly, without a front end, and checks both its
 * error texts and the shape of a successful reply. Each test builds a JSON argument object and
 * hands it to run, which wraps it in an invocation and a Call on one app shared by the tests. The
 * error cases start from a complete argument object and spoil one key at a time. The success case
 * needs a real repository holding a commit and a later edit.
 */
#include <gtest/gtest.h>

#include "commands/browser_commands.h"
#include "support/temp_repo.h"
#include "support/test_app.h"

namespace tessaroke {
namespace {

using json = shell::Json;

commands::CommandResult run(commands::CommandResult (*body)(const commands::Call&), const char* name, json args) {
    // Built on the first call and reused afterwards, so the tests share one app and must not rely
    // on a fresh one.
    static const shell::App app = shell::Builder().build(testing::test_context());
    shell::Invocation invocation;
    invocation.command = name;
    invocation.args = std::move(args);
    return body(commands::Call(app.handle(), invocation));
}

TEST(GetSessionGitDiff, ReadsItsArgumentsInOrder) {
    const json full = {{"cwd", "/nowhere"}, {"firstCommitHash", "a"}, {"latestCommitHash", "b"}, {"isActive", false}};
    const auto without = [&](const char* key) {
        json args = full;
        args.erase(key);
        return args;
    };
    const auto with = [&](const char* key, json value) {
        json args = full;
        args[key] = std::move(value);
        return args;
    };
    // Each error is a prefix checked with starts_with, so the last case pins the text up to the
    // folder and leaves the reason after it open. That case also lacks sessionStartTime, which
    // covers the absent and the null time in one call.
    const struct {
        const char* name;
        json args;
        std::string error;
    } cases[] = {
        {"empty object reports cwd", json::object(),
         "invalid args `cwd` for command `get_session_git_diff`: command get_session_git_diff missing required key cwd"},
        {"null latest hash", with("latestCommitHash", nullptr),
         "invalid args `latestCommitHash` for command `get_session_git_diff`: invalid type: null, expected a string"},
        {"missing active flag", without("isActive"),
         "invalid args `isActive` for command `get_session_git_diff`: command get_session_git_diff missing required "
         "key isActive"},
        {"fractional time", with("sessionStartTime", 1.5),
         "invalid args `sessionStartTime` for command `get_session_git_diff`: invalid type: floating point `1.5`, "
         "expected a 64-bit signed integer"},
        {"times absent or null reach the service", with("sessionEndTime", nullptr),
         "Failed to open git repository at /nowhere: "},
    };
    for (const auto& c : cases) {
        auto reply = run(commands::get_session_git_diff, "get_session_git_diff", c.args);
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_TRUE(reply.error().starts_with(c.error)) << c.name << ": " << reply.error();
    }
}

TEST(GetSessionGitDiff, RepliesWithTheRecordsAsAnArray) {
    testing::TempRepo repo;
    repo.write("a.txt", "1\n");
    const std::string head = repo.commit({"a.txt"});
    // Both hashes name the same commit, so the commits alone give no difference. The one record
    // expected comes from this uncommitted edit, which is why new_content is "2\n".
    repo.write("a.txt", "2\n");
    auto reply = run(commands::get_session_git_diff, "get_session_git_diff",
                     {{"cwd", repo.root().string()},
                      {"firstCommitHash", head},
                      {"latestCommitHash", head},
                      {"isActive", true},
                      {"sessionStartTime", 1700000000000},
                      {"sessionEndTime", nullptr}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_TRUE(reply->is_array());
    ASSERT_EQ(reply->size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : (*reply)[0].items()) {
        keys.push_back(key);
    }
    // Comparing vectors pins the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"old_path", "new_path", "change_type", "language", "hunks", "stats",
                                              "is_binary", "old_content", "new_content", "content_omitted",
                                              "omitted_untracked_files"}));
    EXPECT_EQ((*reply)[0]["language"], nullptr);
    EXPECT_EQ((*reply)[0]["new_content"], "2\n");
}

}  // namespace
}  // namespace tessaroke
