/*
 * Builds a temporary home holding the same two sessions as a tree of JSON files, as an SQLite
 * database or as both, then checks what a scan returns, writes to disk and logs. The scan takes
 * the data folder and an optional list of project names, and writes a canonical transcript per
 * session, which the tests read back and compare with a stored golden text. The project listing
 * and the data folder search take a path starting with "~", resolved in that same home. The rescan
 * test also records the results in the application's database, so that a later scan can tell which
 * sessions are unchanged.
 */
#include "providers/opencode/scanner.h"

#include <map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "database/connection.h"
#include "providers/common/db_helpers.h"
#include "providers/common/historical_scan.h"
#include "providers/opencode/opencode_fixture.h"
#include "providers/opencode/scan_projects.h"
#include "support/database_support.h"
#include "support/temp_home.h"

namespace tessaroke::providers::opencode {
namespace {

using test::FixtureHome;
using test::LogLine;

// Keeps the order the scan gave, so a comparison with the result checks the order as well as the
// ids.
std::vector<std::string> ids_of(const std::vector<common::session_info::SessionInfo>& sessions) {
    std::vector<std::string> ids;
    for (const auto& session : sessions) {
        ids.push_back(session.session_id);
    }
    return ids;
}

TEST(OpenCodeScanner, ConvertsEverySessionOfBothStores) {
    // Each pass leaves one store: with false the home is built with its tree and no database, with
    // true it is built without the tree and the database is installed. The expectations are
    // shared, so both stores must give the same transcripts.
    for (const bool database : {false, true}) {
        FixtureHome home(!database);
        if (database) {
            home.install_database();
        }
        auto sessions = scanner::scan_sessions_filtered(home.data(), std::nullopt);
        ASSERT_TRUE(sessions.has_value()) << sessions.error();
        ASSERT_EQ(ids_of(*sessions), (std::vector<std::string>{"ses_9f3a1c", "ses_9e01"}));
        const auto& app = (*sessions)[0];
        EXPECT_EQ(app.provider, "opencode");
        EXPECT_EQ(app.project_name, "app");
        EXPECT_EQ(app.file_name, "ses_9f3a1c.jsonl");
        EXPECT_EQ(app.file_path, home.canonical("app", "ses_9f3a1c"));
        EXPECT_EQ(app.cwd, home.app());
        EXPECT_EQ(app.duration_ms, 29500);
        // The transcript is read back from the path the scan returned, so this also shows that
        // scanning writes the file, and the size below is that of the golden text in bytes.
        EXPECT_EQ(test::read_file(app.file_path), home.golden("ses_9f3a1c"));
        EXPECT_EQ(app.file_size, home.golden("ses_9f3a1c").size());
        EXPECT_EQ((*sessions)[1].file_path, home.canonical("notes", "ses_9e01"));
        // The whole log is compared, not searched, so an unexpected warning fails the test too.
        EXPECT_EQ(home.log(), (std::vector<LogLine>{{"INFO", "📊 Found 2 OpenCode sessions"}}));
    }
}

TEST(OpenCodeScanner, ASessionTheDatabaseHoldsIsNotReadFromTheTree) {
    // Built without an argument, the home has its tree, and the database is put beside it. Both
    // stores then hold both sessions.
    FixtureHome home;
    home.install_database();
    // Files the import left behind, since broken: reading them would warn.
    test::write_file(home.storage() / "message/ses_9f3a1c/msg_60c4b1.json", "{");
    test::write_file(home.storage() / "part/msg_60c4b1/prt_60c4b5.json", "{");
    auto sessions = scanner::scan_sessions_filtered(home.data(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    // Both stores list these ids, and each must come back once.
    ASSERT_EQ(ids_of(*sessions), (std::vector<std::string>{"ses_9f3a1c", "ses_9e01"}));
    EXPECT_EQ(test::read_file((*sessions)[0].file_path), home.golden("ses_9f3a1c"));
    EXPECT_EQ(home.log(), (std::vector<LogLine>{{"INFO", "📊 Found 2 OpenCode sessions"}}));
}

TEST(OpenCodeScanner, SelectsByProjectName) {
    FixtureHome home;
    // An absent selection means every project, but an empty list selects none. Names are compared
    // with their case, so "App" does not find "app".
    const struct {
        std::optional<std::vector<std::string>> selected;
        std::vector<std::string> ids;
    } cases[] = {
        {std::vector<std::string>{"notes"}, {"ses_9e01"}},
        {std::vector<std::string>{}, {}},
        {std::vector<std::string>{"App"}, {}},
        {std::vector<std::string>{"app", "notes"}, {"ses_9f3a1c", "ses_9e01"}},
    };
    for (const auto& c : cases) {
        auto sessions = scanner::scan_sessions_filtered(home.data(), c.selected);
        ASSERT_TRUE(sessions.has_value()) << sessions.error();
        EXPECT_EQ(ids_of(*sessions), c.ids);
    }
}

TEST(OpenCodeScanner, AFailingSessionIsAWarningAndTheRestGoOn) {
    FixtureHome home;
    // The session's file is no longer JSON, so the id in the warning below has to come from the
    // file's name.
    test::write_file(home.storage() / "session/4b825dc6/ses_9f3a1c.json", "{");
    // This session has no messages, no times and no id in its text. It is still listed, under the
    // name of its file, and gives no warning.
    test::write_file(home.storage() / "session/4b825dc6/ses_empty.json", R"({"directory":")" + home.app() + R"(","time":{}})");
    auto sessions = scanner::scan_sessions_filtered(home.data(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    EXPECT_EQ(ids_of(*sessions), (std::vector<std::string>{"ses_empty", "ses_9e01"}));
    const auto warnings = home.log_starting("Failed to parse OpenCode session");
    ASSERT_EQ(warnings.size(), 1u);
    // Just the start is compared, because what follows is the detail of the JSON error.
    EXPECT_TRUE(warnings[0].message.starts_with(
        "Failed to parse OpenCode session ses_9f3a1c: Failed to parse session with OpenCode parser: Failed to parse "
        "session JSON: "))
        << warnings[0].message;
}

TEST(OpenCodeScanner, AnUnreadableDatabaseIsNamedAndTheTreeStillRead) {
    enum class Broken { Empty, Cut, NotADatabase, Fifo };
    // Each pass puts something unreadable where the database belongs and keeps the tree whole, so
    // both sessions can still be found.
    for (const Broken broken : {Broken::Empty, Broken::Cut, Broken::NotADatabase, Broken::Fifo}) {
        FixtureHome home;
        if (broken == Broken::Cut) {
            home.install_database();
            // An SQLite file starts with a header of 100 bytes. The cut keeps exactly that, so the
            // file looks like a database until its pages are read.
            const std::string whole = test::read_file(home.database());
            std::filesystem::remove(home.database());
            test::write_file(home.database(), whole.substr(0, 100));
        } else if (broken == Broken::Fifo) {
            // Opening a FIFO for reading blocks until a writer opens it, and none does here. A
            // scan that simply opened it would hang instead of failing.
            ASSERT_EQ(::mkfifo(home.database().c_str(), 0600), 0);
        } else {
            test::write_file(home.database(), broken == Broken::Empty ? "" : "not a database at all");
        }
        auto sessions = scanner::scan_sessions_filtered(home.data(), std::nullopt);
        ASSERT_TRUE(sessions.has_value()) << sessions.error();
        EXPECT_EQ(ids_of(*sessions), (std::vector<std::string>{"ses_9f3a1c", "ses_9e01"}));
        const auto warnings = home.log_starting("⚠ Reading the OpenCode storage tree without its database");
        // One warning is wanted for the whole scan, not one per session.
        ASSERT_EQ(warnings.size(), 1u) << static_cast<int>(broken);
        EXPECT_EQ(warnings[0].level, "WARN");
        EXPECT_NE(warnings[0].message.find(home.database().string()), std::string::npos) << warnings[0].message;
    }
}

// The store's rows are signed in pieces of their rowids, one per worker: a change in any piece,
// at either open end included, converts its session again, and only its session.
TEST(OpenCodeScanner, ARescanConvertsAgainOnlyTheSessionWhoseRowsChangedInAnyPiece) {
    FixtureHome home(false);
    home.install_database();
    // The scan compares sessions with what was recorded earlier, so the test must start with
    // nothing recorded.
    tessaroke::testing::open_fresh_database();
    common::historical_scan::set_worker_count(3);  // parts 1-3, 4-6 and 7 up; messages 1, 2, 3 up
    // Scans, then records the result, so each call is measured against the state the call before
    // it left. The value for a session is true when it was converted again and false when its
    // record still held.
    const auto rescan = [&] {
        auto sessions = scanner::scan_sessions_filtered(home.data(), std::nullopt);
        EXPECT_TRUE(sessions.has_value()) << sessions.error();
        // The map sorts by id, which is why ses_9e01 comes first in the expectations, whatever
        // order the scan returns.
        std::map<std::string, bool> converted;
        if (sessions) {
            common::db_helpers::record_historical_sessions(
                "opencode", *sessions, [](std::uint64_t) {},
                [](const common::session_info::SessionInfo&, const std::string& error) { ADD_FAILURE() << error; });
            for (const auto& session : *sessions) {
                converted[session.session_id] = !session.recorded;
            }
        }
        return converted;
    };
    using Converted = std::map<std::string, bool>;
    // Nothing is recorded yet, so both sessions are converted. The second call finds them
    // unchanged and converts neither.
    EXPECT_EQ(rescan(), (Converted{{"ses_9e01", true}, {"ses_9f3a1c", true}}));
    EXPECT_EQ(rescan(), (Converted{{"ses_9e01", false}, {"ses_9f3a1c", false}}));
    // The changes add up in one database and are not undone, so their order matters: the part
    // moved to rowid -7 is still there for the cases after it. In the case that moves every
    // message, -10 - rowid turns 1 into -11 and 2 into -12, so no new rowid meets one still in
    // use.
    const struct {
        const char* name;
        const char* sql;
        Converted expected;
    } cases[] = {
        {"a part of the middle piece", "UPDATE part SET time_updated = 1767312099000 WHERE id = 'prt_60c4b4'",
         {{"ses_9e01", false}, {"ses_9f3a1c", true}}},
        {"a part of the last piece", "UPDATE part SET time_updated = 1767312099000 WHERE id = 'prt_70a002b'",
         {{"ses_9e01", true}, {"ses_9f3a1c", false}}},
        {"a message of the first piece", "UPDATE message SET time_updated = 1767312099000 WHERE rowid = 1",
         {{"ses_9e01", true}, {"ses_9f3a1c", false}}},
        {"a part moved below zero", "UPDATE part SET rowid = -7 WHERE id = 'prt_60c4a2'",
         {{"ses_9e01", false}, {"ses_9f3a1c", true}}},
        {"every message moved below zero", "UPDATE message SET rowid = -10 - rowid",
         {{"ses_9e01", true}, {"ses_9f3a1c", true}}},
        {"a part added at the end",
         "INSERT INTO part VALUES ('prt_70a002c', 'msg_70a002', 'ses_9e01', 1767312000000, 1767312000000, "
         "'{\"type\":\"text\",\"text\":\"More.\"}')",
         {{"ses_9e01", true}, {"ses_9f3a1c", false}}},
    };
    for (const auto& change : cases) {
        SCOPED_TRACE(change.name);
        // The connection is a temporary that closes at the end of this statement, so the change is
        // committed and the file released before the scan reads it.
        SQLite::Database(home.database().string(), SQLite::OPEN_READWRITE).exec(change.sql);
        EXPECT_EQ(rescan(), change.expected);
        // The sums do not depend on how the rows were cut into pieces.
        common::historical_scan::set_worker_count(1);
        // With one worker the rows form a single piece. Had the signature depended on the cut, the
        // record just made with three workers would no longer match and both sessions would be
        // converted again.
        EXPECT_EQ(rescan(), (Converted{{"ses_9e01", false}, {"ses_9f3a1c", false}}));
        common::historical_scan::set_worker_count(3);
        EXPECT_EQ(rescan(), (Converted{{"ses_9e01", false}, {"ses_9f3a1c", false}}));
    }
    // The worker count and the open database outlive this test, so both are reset for the tests
    // that run after it.
    common::historical_scan::set_worker_count(0);
    database::reset_for_tests();
}

TEST(OpenCodeScanner, NoStoreIsAnEmptyList) {
    FixtureHome home(false);
    auto sessions = scanner::scan_sessions_filtered(home.data(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    // A missing store is a success with no sessions, and not even the line with the count is
    // logged.
    EXPECT_TRUE(sessions->empty());
    EXPECT_TRUE(home.log().empty());
}

TEST(OpenCodeProjects, NewestFirstWithGitAndNonGitProjects) {
    FixtureHome home;
    auto projects = scan_projects("~/.local/share/opencode");
    ASSERT_TRUE(projects.has_value()) << projects.error();
    // The later time comes first: notes of 3 January before app of 2 January.
    EXPECT_EQ(*projects, (std::vector<config::ProjectInfo>{{"notes", home.notes(), "2026-01-03T00:27:40+00:00"},
                                                           {"app", home.app(), "2026-01-02T00:01:30+00:00"}}));
    // A project whose working folder is gone is left out.
    std::filesystem::remove_all(home.notes());
    projects = scan_projects("~/.local/share/opencode");
    ASSERT_TRUE(projects.has_value()) << projects.error();
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ(projects->front().name, "app");
}

// Folders written with a trailing "/" are named by their last non-empty component, in the
// listing, the scan and the cache folder alike.
TEST(OpenCodeProjects, FoldersWithATrailingSlashKeepTheirNames) {
    FixtureHome home;
    for (const char* file : {"project/4b825dc6.json", "session/4b825dc6/ses_9f3a1c.json", "session/global/ses_9e01.json"}) {
        const std::string text = test::read_file(home.storage() / file);
        // The closing quote is part of the searched text, so a path is changed just where it ends:
        // app" becomes app/", while a longer path below app keeps its text.
        test::write_file(home.storage() / file,
                         test::replace_all(test::replace_all(text, home.app() + "\"", home.app() + "/\""),
                                           home.notes() + "\"", home.notes() + "/\""));
    }
    auto projects = scan_projects("~/.local/share/opencode");
    ASSERT_TRUE(projects.has_value()) << projects.error();
    std::vector<std::string> names;
    for (const auto& project : *projects) {
        names.push_back(project.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"notes", "app"}));
    // Taking the file name of a path that ends in "/" gives an empty string, so sessions named
    // that way would not match this selection.
    auto sessions = scanner::scan_sessions_filtered(home.data(), std::vector<std::string>{"app", "notes"});
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    ASSERT_EQ(ids_of(*sessions), (std::vector<std::string>{"ses_9f3a1c", "ses_9e01"}));
    EXPECT_EQ((*sessions)[0].project_name, "app");
    // The cache path is the same as without the slash, so a differently written folder does not
    // create a second transcript.
    EXPECT_EQ((*sessions)[0].file_path, home.canonical("app", "ses_9f3a1c"));
    EXPECT_EQ((*sessions)[1].project_name, "notes");
    EXPECT_EQ((*sessions)[1].file_path, home.canonical("notes", "ses_9e01"));
}

TEST(OpenCodeProjects, TheDataFolderIsTheFirstCandidateHoldingAStore) {
    FixtureHome home(false);
    const auto elsewhere = home.root() / "elsewhere";
    const auto xdg = home.root() / "xdg";
    std::filesystem::create_directories(home.root() / ".opencode");
    std::filesystem::create_directories(elsewhere / "storage");
    // A storage folder is enough to count as a store, even an empty one.
    EXPECT_EQ(find_data_folder("~/elsewhere"), elsewhere);
    // The folder exists but holds no store, and no other candidate does yet.
    EXPECT_EQ(find_data_folder("~/.opencode"), std::nullopt);
    // The fallback is a list with one blank project, so a failed listing would differ from the
    // empty list wanted here.
    EXPECT_EQ(scan_projects("~/.opencode").value_or(std::vector<config::ProjectInfo>{{}}), std::vector<config::ProjectInfo>{});
    {
        tessaroke::testing::ScopedEnv env("XDG_DATA_HOME", xdg.string());
        std::filesystem::create_directories(xdg / "opencode");
        // An empty file of this name is enough: the search looks for the store without reading it.
        test::write_file(xdg / "opencode/opencode.db", "");
        EXPECT_EQ(find_data_folder("~/.opencode"), xdg / "opencode");
        // The home's own data folder comes before the XDG one.
        std::filesystem::create_directories(home.storage());
        EXPECT_EQ(find_data_folder("~/.opencode"), home.data());
    }
}

}  // namespace
}  // namespace tessaroke::providers::opencode
