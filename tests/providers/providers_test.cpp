/*
 * Checks how provider ids, home folders and project times are handled: scan_projects on unknown
 * ids, scan_all_sessions_filtered on homes that are missing or present, and
 * sort_projects_by_modified on its order. The session test works in one temporary home and creates
 * folders as it goes, so its steps depend on their order. A step moved elsewhere could meet a
 * different folder tree and get another answer.
 */
#include "providers/providers.h"

#include <gtest/gtest.h>

#include "providers/session_scanner.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers {
namespace {

using namespace std::chrono;

TEST(ScanProjects, UnknownIdsAreUnsupportedExactlyAsReceived) {
    // Ids are compared whole: a change of case, a trailing space or a shorter name is unknown. The
    // error repeats the text untrimmed, so "codex " keeps its space.
    for (const char* id : {"Claude-Code", "codex ", "", "claude"}) {
        const auto projects = scan_projects(id, "~/.x");
        ASSERT_FALSE(projects.has_value());
        EXPECT_EQ(projects.error(), std::string("Unsupported provider: ") + id);
    }
}

TEST(ScanSessions, MissingHomeIsAnEmptyListBeforeTheIdIsLookedAt) {
    const testing::TempHome home;
    for (const char* id : {"nope", "codex"}) {
        const auto sessions = session_scanner::scan_all_sessions_filtered(id, "~/.missing", std::nullopt);
        ASSERT_TRUE(sessions.has_value()) << id;
        EXPECT_TRUE(sessions->empty());
    }
    // Cursor too: a home set and missing, or (the default text) where the tool keeps its files.
    for (const char* configured : {"~/.missing", "", "~/.cursor"}) {
        const auto cursor = session_scanner::scan_all_sessions_filtered("cursor", configured, std::nullopt);
        ASSERT_TRUE(cursor.has_value()) << configured;
        EXPECT_TRUE(cursor->empty()) << configured;
    }
    // A home that is there without chats in it: the folder tried is named.
    std::filesystem::create_directories(home.root() / ".config" / "cursor");
    // The folder just created turns the same "~/.cursor" setting from an empty list into an error,
    // so this step has to follow the loop above.
    const auto no_chats = session_scanner::scan_all_sessions_filtered("cursor", "~/.cursor", std::nullopt);
    ASSERT_FALSE(no_chats.has_value());
    EXPECT_EQ(no_chats.error(),
              "Cursor chats directory not found: " + (home.root() / ".config" / "cursor" / "chats").string());
    // Once this folder exists the id decides: "nope" gave an empty list in the first loop and
    // gives an error from here on.
    std::filesystem::create_directories(home.root() / ".codex");
    const auto unsupported = session_scanner::scan_all_sessions_filtered("nope", "~/.codex", std::nullopt);
    ASSERT_FALSE(unsupported.has_value());
    EXPECT_EQ(unsupported.error(), "Unsupported provider: nope");
    // "~/.codex" reached the route, so "~" was expanded to the home folder.
    const auto codex = session_scanner::scan_all_sessions_filtered("codex", "~/.codex", std::vector<std::string>{});
    ASSERT_TRUE(codex.has_value()) << codex.error();
    EXPECT_TRUE(codex->empty());
    // "~name/..." is not the home folder and is tested as written.
    const auto other_user = session_scanner::scan_all_sessions_filtered("nope", "~root/.codex", std::nullopt);
    // Success with an unsupported id means the path counted as missing; had a folder been found,
    // "nope" would have failed as above.
    ASSERT_TRUE(other_user.has_value());
    EXPECT_TRUE(other_user->empty());
}

TEST(SortProjects, NewestFirstAndStable) {
    const sys_seconds day = sys_days(2025y / 3 / 1);
    const auto project = [](const char* name) { return config::ProjectInfo{name, "/" + std::string(name), ""}; };
    struct Case {
        std::vector<std::pair<system_clock::time_point, config::ProjectInfo>> input;
        std::vector<std::string> names;
    };
    // Equal times keep their input order: "a", "b" and "c" share day + 1h and stay in that order
    // behind "new". One nanosecond is enough to put "later" first, and an empty list stays empty.
    const Case cases[] = {
        {{{day + 10h, project("ten")}, {day + 12h, project("twelve")}, {day + 11h, project("eleven")}},
         {"twelve", "eleven", "ten"}},
        {{{day + 1h, project("a")}, {day + 2h, project("new")}, {day + 1h, project("b")}, {day + 1h, project("c")}},
         {"new", "a", "b", "c"}},
        {{{day + 1h + 1ns, project("later")}, {day + 1h, project("earlier")}}, {"later", "earlier"}},
        {{{day, project("only")}}, {"only"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& p : sort_projects_by_modified(c.input)) {
            names.push_back(p.name);
        }
        EXPECT_EQ(names, c.names);
    }
}

}  // namespace
}  // namespace tessaroke::providers
