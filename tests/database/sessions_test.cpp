/*
 * Tests how the database layer stores, merges, moves and announces session rows. Tests call the
 * layer's functions, then read the table with query() and the emitted events with take_events(),
 * which also empties the event list; own_ is a separate connection for setting up states directly.
 * row() folds the columns that an update may touch into one line, so a single comparison shows
 * both what changed and what stayed. Other tests close or reopen the layer's shared connection,
 * call it from several threads, and open it in a new home folder.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "database/database.h"
#include "fixture.h"

namespace tessaroke::database::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The number is the one the time columns hold: at(1'000) reads back as 1000.
DateTime at(std::int64_t millis) { return DateTime(std::chrono::milliseconds(millis)); }

class Sessions : public DatabaseTest {
protected:
    // Only the id and the two times vary between tests; the other fields are fixed so that row()
    // has known values to compare with.
    Result<std::string> insert(const std::string& session_id, std::optional<DateTime> start = std::nullopt,
                               std::optional<DateTime> end = std::nullopt) {
        // duration_ms is deliberately unrelated to the times. With 1000 and 61500 the row still
        // shows 42, so an insert stores the duration it is given, while an update works it out.
        return insert_session({.provider = "claude-code",
                               .project_name = "proj",
                               .session_id = session_id,
                               .file_name = "s.jsonl",
                               .file_path = "/cache/s.jsonl",
                               .file_size = 100,
                               .file_hash = "hash-1",
                               .session_start_time = start,
                               .session_end_time = end,
                               .duration_ms = 42,
                               .cwd = "/work/proj",
                               .git_branch = "main",
                               .first_commit_hash = "c1",
                               .latest_commit_hash = "c1"});
    }
    // The default cwd differs from the one insert() stores, so a result of /work/proj proves that
    // the stored folder was kept. No file hash is passed, and the stored hash becomes NULL.
    Result<void> update(const std::string& session_id, std::optional<DateTime> start, std::optional<DateTime> end,
                        std::optional<std::string> cwd = "/elsewhere", std::optional<std::string> branch = std::nullopt,
                        std::optional<std::string> commit = std::nullopt) {
        return update_session({.session_id = session_id,
                               .file_name = "s2.jsonl",
                               .file_path = "/cache/s2.jsonl",
                               .file_size = 200,
                               .session_start_time = start,
                               .session_end_time = end,
                               .cwd = cwd,
                               .git_branch = branch,
                               .latest_commit_hash = commit});
    }
    // start|end|duration|cwd|branch|first|latest|size|hash|synced|core|processing
    std::string row(const std::string& session_id) {
        // Each column that may be NULL is wrapped in COALESCE, because || with a NULL operand
        // gives NULL and would lose the whole line. session_id is pasted into the statement, so it
        // must not contain a single quote.
        const auto rows = query(
            "SELECT COALESCE(session_start_time, 'NULL') || '|' || COALESCE(session_end_time, 'NULL') || '|' || "
            "COALESCE(duration_ms, 'NULL') || '|' || COALESCE(cwd, 'NULL') || '|' || COALESCE(git_branch, 'NULL') || '|' || "
            "COALESCE(first_commit_hash, 'NULL') || '|' || COALESCE(latest_commit_hash, 'NULL') || '|' || file_size || '|' || "
            "COALESCE(file_hash, 'NULL') || '|' || synced_to_server || '|' || core_metrics_status || '|' || processing_status "
            "FROM agent_sessions WHERE session_id = '" + session_id + "'");
        return rows.empty() ? "no row" : rows[0];
    }
};

TEST_F(Sessions, InsertStoresTheRowAndAnnouncesIt) {
    const auto id = insert("s1", at(1'000), at(61'500));
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->size(), 36u);
    // The returned value is the row's own primary key, not the session_id passed in. Other
    // functions take one or the other, so the two must not be mixed up.
    EXPECT_EQ(query("SELECT id FROM agent_sessions"), Lines{*id});
    EXPECT_EQ(row("s1"), "1000|61500|42|/work/proj|main|c1|c1|100|hash-1|0|pending|pending");
    // The comparison in brackets yields 1 when both timestamps are equal, as they must be for a
    // row just inserted. not_started is the column's default.
    EXPECT_EQ(query("SELECT assessment_status || ' ' || (created_at = uploaded_at) FROM agent_sessions"),
              Lines{"not_started 1"});
    // The order counts: listeners hear of the change to the row before they hear that the session
    // is complete.
    EXPECT_EQ(take_events(), (Lines{"session-updated \"s1\"", "session-completed \"s1\""}));

    // Without an end time there is no completion.
    ASSERT_TRUE(insert("s2", at(1'000)).has_value());
    EXPECT_EQ(take_events(), Lines{"session-updated \"s2\""});

    // An insert is not an upsert. The second call carries no times, so had it replaced the row,
    // the check below would show NULL for both.
    const auto twice = insert("s1");
    ASSERT_FALSE(twice.has_value());
    EXPECT_NE(twice.error().find("UNIQUE constraint"), std::string::npos) << twice.error();
    EXPECT_EQ(row("s1"), "1000|61500|42|/work/proj|main|c1|c1|100|hash-1|0|pending|pending");
    // Events follow only a successful write, so the refused insert announces nothing.
    EXPECT_EQ(take_events(), Lines{});
}

TEST_F(Sessions, UpdateMergesWithTheStoredRow) {
    // Duration is the new end minus the start that is kept: 5000 - 1000 = 4000, and with the new
    // start of 500 ignored, 3000 - 1000 = 2000. An end of 4000 before a start of 9000 would give
    // -5000 and is held at 0. Without an end, both end and duration become NULL, even if an end
    // was stored. The branch and latest commit change only when given, and the first commit stays
    // c1 when the latest becomes c2.
    const struct {
        const char* name;
        std::optional<DateTime> stored_start, stored_end;
        std::optional<DateTime> start, end;
        std::optional<std::string> branch, commit;
        std::string expected;
    } cases[] = {
        {"no new start keeps the stored one", at(1'000), at(2'000), std::nullopt, at(5'000), std::nullopt, std::nullopt,
         "1000|5000|4000|/work/proj|main|c1|c1|200|NULL|0|pending|pending"},
        {"a new start never replaces a stored one", at(1'000), std::nullopt, at(500), at(3'000), "dev", "c2",
         "1000|3000|2000|/work/proj|dev|c1|c2|200|NULL|0|pending|pending"},
        {"no end clears end and duration", at(1'000), at(2'000), at(1'000), std::nullopt, std::nullopt, std::nullopt,
         "1000|NULL|NULL|/work/proj|main|c1|c1|200|NULL|0|pending|pending"},
        {"end before start gives duration 0", at(9'000), std::nullopt, std::nullopt, at(4'000), std::nullopt, std::nullopt,
         "9000|4000|0|/work/proj|main|c1|c1|200|NULL|0|pending|pending"},
        {"no stored start takes the new one", std::nullopt, std::nullopt, at(700), at(1'700), std::nullopt, std::nullopt,
         "700|1700|1000|/work/proj|main|c1|c1|200|NULL|0|pending|pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // session_id is unique, so the row of the previous case has to go before s1 can be
        // inserted again.
        ASSERT_TRUE(own_->execute("DELETE FROM agent_sessions").has_value());
        ASSERT_TRUE(insert("s1", c.stored_start, c.stored_end).has_value());
        // A fresh row already reads 0, pending and pending. These values make it visible that the
        // update resets all three, which puts the session up for processing and upload again.
        ASSERT_TRUE(own_->execute("UPDATE agent_sessions SET synced_to_server = 1, core_metrics_status = 'completed', "
                                  "processing_status = 'completed', sync_failed_reason = 'gone'")
                        .has_value());
        ASSERT_TRUE(update("s1", c.start, c.end, "/elsewhere", c.branch, c.commit).has_value());
        EXPECT_EQ(row("s1"), c.expected);
        // The failure reason stays: a failed row leaves that state only by a retry.
        EXPECT_EQ(query("SELECT sync_failed_reason FROM agent_sessions"), Lines{"gone"});
    }
}

TEST_F(Sessions, CompletionIsAnnouncedOnceUntilTheEndIsCleared) {
    ASSERT_TRUE(insert("s1", at(1'000)).has_value());
    // Drops the insert's own event, so the first step sees only what its update emits.
    take_events();
    // Completion is announced when the stored end goes from NULL to a value. So 2000 announces it,
    // 3000 only moves it, NULL takes it back, and 4000 announces it once more.
    const struct {
        std::optional<DateTime> end;
        Lines events;
    } steps[] = {
        {at(2'000), {"session-updated \"s1\"", "session-completed \"s1\""}},
        {at(3'000), {"session-updated \"s1\""}},
        {std::nullopt, {"session-updated \"s1\""}},
        {at(4'000), {"session-updated \"s1\"", "session-completed \"s1\""}},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(update("s1", std::nullopt, step.end).has_value());
        EXPECT_EQ(take_events(), step.events);
    }
}

TEST_F(Sessions, UpdateOfAMissingRowChangesNothingAndSaysSo) {
    const auto updated = update("nobody", at(1'000), at(2'000));
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error(), "Query returned no rows");
    EXPECT_EQ(take_events(), Lines{});
    // An update never creates the row it fails to find.
    EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), Lines{"0"});
    // The transaction was closed: the next operation works.
    EXPECT_TRUE(insert("s1").has_value());
}

TEST_F(Sessions, GitFieldsLookup) {
    ASSERT_TRUE(insert("s1").has_value());
    const auto fields = get_session_git_fields("s1");
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->git_branch, "main");
    EXPECT_EQ(fields->first_commit_hash, "c1");
    EXPECT_EQ(fields->latest_commit_hash, "c1");
    // An unknown session is an error here, with the same text as for an update, and not a result
    // with empty fields.
    EXPECT_EQ(get_session_git_fields("none").error(), "Query returned no rows");
}

TEST_F(Sessions, WithoutAHandleTheRowIsStillWrittenSilently) {
    // Drops the event handle together with the connection. init_database() then restores only the
    // connection, on the file that the fixture has already migrated.
    reset_for_tests();
    ASSERT_TRUE(init_database().has_value());
    ASSERT_TRUE(insert("s1", at(1), at(2)).has_value());
    EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), Lines{"1"});
    EXPECT_EQ(take_events(), Lines{});
}

TEST_F(Sessions, ReopeningReplacesTheConnection) {
    ASSERT_TRUE(insert("s1").has_value());
    // Opening while a connection is already open must succeed. Both rows are counted below, so the
    // new connection works on the same file.
    ASSERT_TRUE(init_database().has_value());
    ASSERT_TRUE(insert("s2").has_value());
    EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), Lines{"2"});
}

// A session moves to another id with all that is keyed by its id, in one transaction; an id
// recorded already, or another provider's row, is left alone.
TEST_F(Sessions, MoveTakesEverythingKeyedByTheIdOrNothing) {
    ASSERT_TRUE(insert("old").has_value());
    ASSERT_TRUE(insert("taken").has_value());
    // Set on both rows so that the comparison with before shows the flag surviving the move.
    // Unlike an update, a move does not ask for a new upload.
    ASSERT_TRUE(own_->execute("UPDATE agent_sessions SET synced_to_server = 1").has_value());
    ASSERT_TRUE(own_->execute("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) "
                              "VALUES ('m', 'old', 'claude-code', 1, 1)")
                    .has_value());
    ASSERT_TRUE(own_->execute("INSERT INTO session_assessments (id, session_id, provider, responses, completed_at) "
                              "VALUES ('a', 'old', 'claude-code', '{}', 1)")
                    .has_value());
    // from is fixed at "old"; only the provider and the target id vary.
    const auto move = [](std::string_view provider, std::string_view to) {
        return move_session(
            {.provider = provider, .from = "old", .to = to, .file_name = "n.jsonl", .file_path = "/cache/n.jsonl"});
    };
    const std::string before = row("old");
    // The target id has a row already. This is an error, unlike the provider mismatch below, which
    // succeeds with the value false.
    const auto refused = move("claude-code", "taken");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Session old cannot become taken: a session of that id is recorded already");
    const auto elsewhere = move("gemini-code", "new");
    ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
    EXPECT_FALSE(*elsewhere);
    // Neither attempt moved the metrics row, so a refused move leaves the dependent tables alone
    // as well.
    EXPECT_EQ(query("SELECT session_id FROM session_metrics"), Lines{"old"});
    // Clears the events of the two inserts, so the final check sees those of the move alone.
    take_events();

    const auto moved = move("claude-code", "new");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(row("old"), "no row");
    // row() does not include the file name or path, the two fields a move is meant to change; the
    // next query checks them.
    EXPECT_EQ(row("new"), before);
    EXPECT_EQ(query("SELECT file_name || ' ' || file_path FROM agent_sessions WHERE session_id = 'new'"),
              Lines{"n.jsonl /cache/n.jsonl"});
    EXPECT_EQ(query("SELECT session_id FROM session_metrics"), Lines{"new"});
    EXPECT_EQ(query("SELECT session_id FROM session_assessments"), Lines{"new"});
    // Only the new id is announced, and without a completion, since the move did not set an end
    // time.
    EXPECT_EQ(take_events(), Lines{"session-updated \"new\""});
}

TEST_F(Sessions, ForeignKeysAreEnforcedOnTheBackEndConnection) {
    // Goes through the layer's own connection on purpose. SQLite keeps foreign_keys per
    // connection, so asking own_ would say nothing about this one.
    const auto rows = execute_sql_query("PRAGMA foreign_keys", {});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(rows->at(0), nlohmann::json({{"foreign_keys", 1}}));
}

// Every operation answers "Query is not read-only" while no connection is open.
TEST_F(Sessions, EveryOperationFailsWithoutAConnection) {
    reset_for_tests();
    const std::string none = "Query is not read-only";
    // All calls run while this list is being built, so the reset has to come first. A function is
    // covered only once it has an entry here.
    const std::vector<std::pair<const char*, std::string>> errors = {
        {"insert_session", insert("s1").error()},
        {"update_session", update("s1", std::nullopt, std::nullopt).error()},
        {"git fields", get_session_git_fields("s1").error()},
        {"insert_or_get_project", insert_or_get_project("p", std::nullopt, "/p", "node").error()},
        {"get_all_projects", get_all_projects().error()},
        {"get_project_by_id", get_project_by_id("p").error()},
        {"attach_session_to_project", attach_session_to_project("s", "p").error()},
        {"update_session_project_name", update_session_project_name("s", "p").error()},
        {"get_unsynced_sessions", get_unsynced_sessions().error()},
        {"mark_session_synced", mark_session_synced("s", std::nullopt).error()},
        {"mark_session_sync_failed", mark_session_sync_failed("s", "r").error()},
        {"get_failed_sessions", get_failed_sessions().error()},
        {"get_upload_stats", get_upload_stats().error()},
        {"clear_failed_sessions", clear_failed_sessions().error()},
        {"retry_failed_sessions", retry_failed_sessions().error()},
        {"remove_session_by_id", remove_session_by_id("x").error()},
        {"retry_session_by_id", retry_session_by_id("x").error()},
        {"execute_sql_query", execute_sql_query("SELECT 1", {}).error()},
        {"quick_rate_session", quick_rate_session("s", "meh").error()},
        {"get_session_rating", get_session_rating("s").error()},
        {"get_full_session_by_id", get_full_session_by_id("s").error()},
        {"get_session_metrics", get_session_metrics("s").error()},
    };
    for (const auto& [name, error] : errors) {
        EXPECT_EQ(error, none) << name;
    }
}

// Watchers, event handlers, upload tasks and commands call in from many threads at once.
TEST_F(Sessions, ConcurrentCallersAreSerialised) {
    constexpr int kThreads = 4;
    constexpr int kSessions = 10;
    {
        // A jthread joins in its destructor, so leaving this block waits for all threads and the
        // checks below see the finished work.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value, because the loop changes it while the threads run.
            threads.emplace_back([t] {
                for (int i = 0; i < kSessions; ++i) {
                    // Ids such as t2-7 are unique across threads, so a failed insert points to
                    // locking and not to a duplicate session.
                    const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                    EXPECT_TRUE(insert_session({.provider = "codex",
                                                .project_name = "p",
                                                .session_id = id,
                                                .file_name = "f",
                                                .file_path = "/f",
                                                .file_size = i,
                                                .session_start_time = at(1),
                                                .cwd = "/w"})
                                    .has_value());
                    // Passes no start, so the stored one is kept, and sets the first end, which
                    // adds a completion event.
                    EXPECT_TRUE(update_session({.session_id = id,
                                                .file_name = "f",
                                                .file_path = "/f",
                                                .file_size = i + 1,
                                                .session_end_time = at(2)})
                                    .has_value());
                    // All 40 calls name the same folder, so just one of them may create the
                    // project; the others have to find it.
                    EXPECT_TRUE(insert_or_get_project("p", std::nullopt, "/w", "node").has_value());
                    EXPECT_TRUE(execute_sql_query("SELECT COUNT(*) FROM agent_sessions", {}).has_value());
                }
            });
        }
    }
    // SUM counts the rows whose comparison gives 1. The expected text is 40|40: no insert and no
    // update was lost.
    EXPECT_EQ(query("SELECT COUNT(*) || '|' || SUM(session_end_time = 2) FROM agent_sessions"),
              Lines{std::to_string(kThreads * kSessions) + "|" + std::to_string(kThreads * kSessions)});
    EXPECT_EQ(query("SELECT COUNT(*) FROM projects"), Lines{"1"});
    // One project-updated in all, one pair of session events per insert and one of each per update.
    const auto events = take_events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("project-updated"); }), 1);
    // 4 * 10 * 3 + 1 = 121. An insert without an end emits one event, the update that sets the end
    // emits two, and the project adds one in all.
    EXPECT_EQ(events.size(), static_cast<std::size_t>(kThreads * kSessions * 3 + 1));
}

TEST(DatabasePath, LiesInTheConfigFolderAndOpeningCreatesTheFolder) {
    // This test has no fixture, so it drops whatever connection an earlier test may have left
    // open.
    reset_for_tests();
    // Has to exist before database_path() is called, because the path is expected below this
    // temporary root.
    TempHome home;
    const auto path = database_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, home.root() / ".config/com.tessaroke.desktop/tessaroke.db");
    ASSERT_TRUE(init_database().has_value());
    EXPECT_TRUE(std::filesystem::exists(*path));
    // The layer creates no tables: only the SQL module's migrations do.
    const auto tables = execute_sql_query("SELECT COUNT(*) AS n FROM sqlite_master", {});
    ASSERT_TRUE(tables.has_value());
    EXPECT_EQ(tables->at(0)["n"], 0);
    // Drops the connection while home still exists, since home is destroyed only when the test
    // returns.
    reset_for_tests();
}

}  // namespace
}  // namespace tessaroke::database::test
