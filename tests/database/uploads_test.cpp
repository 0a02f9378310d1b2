/*
 * Tests which sessions are offered for upload and how a row moves between waiting, synced and
 * failed. row() writes sessions straight into the table, mode() saves a provider's sync mode, and
 * candidates() returns the ids that get_unsynced_sessions() offers under those settings. The tests
 * then mark, retry, remove or update sessions and ask for the candidates again, as the choice is
 * made afresh at each call. A failed session stays out of the list until it is retried or marked
 * otherwise.
 */
#include <functional>

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "database/database.h"
#include "fixture.h"

namespace tessaroke::database::test {
namespace {

using Lines = std::vector<std::string>;

class Uploads : public DatabaseTest {
protected:
    // One session row; the defaults describe a session with both times that is neither synced nor
    // failed. The session_id is not a field: row() derives it as "s-" plus id, so a mix-up of the
    // two keys shows in the tests.
    struct Row {
        std::string id;
        std::string provider;
        std::int64_t created_at = 0;
        // When false the end time is NULL, which stands for a session that has not finished.
        bool timed = true;
        // SQL literals, written into the statement as they are.
        const char* core_metrics_status = "NULL";
        // Text needs its own quotes, as in "'boom'", while plain NULL stays a real NULL.
        const char* sync_failed_reason = "NULL";
        int synced = 0;
    };
    // A row straight into the table, so created_at and the statuses are the test's to choose.
    void row(const Row& r) {
        // The values must follow the order of the question marks. The fixed columns and the two
        // pasted literals have none, so synced comes last, right after the two timestamps.
        const auto written = own_->execute(
            "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
            "session_start_time, session_end_time, created_at, uploaded_at, core_metrics_status, sync_failed_reason, "
            "synced_to_server) VALUES (?, ?, 'p', ?, 'f', '/f', 7, 1, ?, ?, ?, " +
                std::string(r.core_metrics_status) + ", " + r.sync_failed_reason + ", ?)",
            {r.id, r.provider, "s-" + r.id, r.timed ? SqlValue(std::int64_t{2}) : SqlValue(std::monostate{}),
             r.created_at, r.created_at, std::int64_t{r.synced}});
        // ASSERT returns from this helper only; the test goes on and fails at its later checks as
        // well.
        ASSERT_TRUE(written.has_value()) << written.error();
    }
    // Saves a fresh configuration in which only sync_mode is set, replacing what was saved for
    // that provider before.
    void mode(const std::string& provider, const std::string& sync_mode) {
        config::ProviderConfig config;
        config.sync_mode = sync_mode;
        ASSERT_TRUE(config::save_provider_config(provider, config).has_value());
    }
    Lines candidates() {
        Lines ids;
        const auto sessions = get_unsynced_sessions();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After an error
        // the list is simply empty.
        EXPECT_TRUE(sessions.has_value()) << sessions.error();
        for (const auto& s : sessions.value_or(std::vector<UnsyncedSession>{})) {
            ids.push_back(s.id);
        }
        return ids;
    }
};

// A candidate needs an end time, no failure reason and no synced mark, and its provider must have
// a mode that allows it. Metrics Only also demands completed core metrics, so metrics-done passes
// and metrics-pending does not. The full mode does not ask for them: full-old has NULL there. A
// provider without a saved configuration offers nothing.
TEST_F(Uploads, CandidatesFollowTheProviderSyncMode) {
    row({.id = "full-new", .provider = "claude-code", .created_at = 30});
    row({.id = "full-old", .provider = "claude-code", .created_at = 10});
    row({.id = "untimed", .provider = "claude-code", .created_at = 5, .timed = false});
    row({.id = "failed", .provider = "claude-code", .created_at = 6, .sync_failed_reason = "'boom'"});
    row({.id = "synced", .provider = "claude-code", .created_at = 7, .synced = 1});
    row({.id = "metrics-done", .provider = "codex", .created_at = 20, .core_metrics_status = "'completed'"});
    row({.id = "metrics-pending", .provider = "codex", .created_at = 21, .core_metrics_status = "NULL"});
    row({.id = "nothing", .provider = "cursor", .created_at = 1});
    row({.id = "no-config", .provider = "opencode", .created_at = 2});

    mode("claude-code", "Transcript and Metrics");
    mode("codex", "Metrics Only");
    mode("cursor", "Nothing");
    // Oldest first across all providers, by created_at: 10, 20, 30.
    EXPECT_EQ(candidates(), (Lines{"full-old", "metrics-done", "full-new"}));

    // Switching a provider's mode makes its sessions candidates at the next call.
    mode("cursor", "Transcript and Metrics");
    EXPECT_EQ(candidates(), (Lines{"nothing", "full-old", "metrics-done", "full-new"}));

    // An unreadable provider file drops that provider's rows.
    const auto path = config::get_provider_config_path("cursor");
    ASSERT_TRUE(path.has_value());
    // The file still exists but no longer parses, which is a different case from opencode, which
    // never had one. The other providers must not suffer from it.
    std::filesystem::resize_file(*path, 3);
    EXPECT_EQ(candidates(), (Lines{"full-old", "metrics-done", "full-new"}));

    const auto first = get_unsynced_sessions().value().front();
    EXPECT_EQ(first.session_id, "s-full-old");
    EXPECT_EQ(first.file_size, 7);
    EXPECT_EQ(first.session_start_time, 1);
    EXPECT_EQ(first.session_end_time, 2);
    // row() does not write cwd, so NULL has to arrive as an empty optional.
    EXPECT_EQ(first.cwd, std::nullopt);

    const auto stats = get_upload_stats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->pending, 3);  // the candidates, not every unsynced row
    EXPECT_EQ(stats->synced, 1);
    // Counts all nine rows written above, whatever their provider or state, so pending and synced
    // do not add up to it.
    EXPECT_EQ(stats->total, 9);
}

TEST_F(Uploads, SyncedAndFailedMarks) {
    mode("claude-code", "Transcript and Metrics");
    row({.id = "a", .provider = "claude-code", .created_at = 1});
    row({.id = "b", .provider = "claude-code", .created_at = 2});

    // The marks are keyed by session_id, hence s-a, while the queries below look at the id column,
    // hence a.
    ASSERT_TRUE(mark_session_sync_failed("s-a", "HTTP 500").has_value());
    ASSERT_TRUE(mark_session_synced("s-b", "srv-1").has_value());
    EXPECT_EQ(query("SELECT id || '|' || synced_to_server || '|' || COALESCE(sync_failed_reason, 'NULL') || '|' || "
                    "COALESCE(server_session_id, 'NULL') || '|' || (synced_at IS NOT NULL) FROM agent_sessions ORDER BY id"),
              (Lines{"a|0|HTTP 500|NULL|0", "b|1|NULL|srv-1|1"}));
    // Both are out for different reasons: a has a failure reason although it is not synced, and b
    // is synced.
    EXPECT_EQ(candidates(), Lines{});

    // A session that has no row is reported, not silently counted as marked.
    EXPECT_EQ(mark_session_synced("ghost", std::nullopt).error(), "Query returned no rows");
    EXPECT_EQ(mark_session_sync_failed("ghost", "x").error(), "Query returned no rows");

    // Marking synced clears an earlier failure.
    ASSERT_TRUE(mark_session_synced("s-a", std::nullopt).has_value());
    EXPECT_EQ(query("SELECT COALESCE(sync_failed_reason, 'NULL') FROM agent_sessions WHERE id = 'a'"), Lines{"NULL"});
}

// The upload reads the version before the transcript; a writer that asks for a new upload in
// the meantime keeps the row unsynced.
TEST_F(Uploads, SyncedMarkHoldsOnlyWhileTheRowIsUnchanged) {
    mode("claude-code", "Transcript and Metrics");
    const struct {
        const char* name;
        // Runs between reading the version and setting the mark, as a writer would during an
        // upload. The removal case cuts off the first two characters because
        // remove_session_by_id() takes the id column: s-v4 becomes v4.
        std::function<void(const std::string&)> change;
        // Three outcomes: true if the mark was set, false if the row changed and stays unsynced,
        // and an error if the row is gone.
        Result<bool> expected;
        // nullptr means that no row is left to read.
        const char* synced;
    } cases[] = {
        {"unchanged", [](const std::string&) {}, true, "1"},
        {"updated by the watcher",
         [](const std::string& session_id) {
             ASSERT_TRUE(update_session({.session_id = session_id,
                                         .file_name = "f",
                                         .file_path = "/f",
                                         .file_size = 9,
                                         .session_end_time = DateTime(std::chrono::seconds(3))})
                             .has_value());
         },
         false, "0"},
        {"rated", [](const std::string& session_id) { ASSERT_TRUE(quick_rate_session(session_id, "thumbs_up").has_value()); },
         false, "0"},
        {"removed", [&](const std::string& session_id) { ASSERT_TRUE(remove_session_by_id(session_id.substr(2)).has_value()); },
         std::unexpected(std::string(kNoRowsText)), nullptr},
    };
    // Gives each case its own row, v1 to v4, since the rows of earlier cases stay in the table.
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "v" + std::to_string(++n);
        row({.id = id, .provider = "claude-code", .created_at = n});
        const auto version = get_upload_version("s-" + id);
        ASSERT_TRUE(version.has_value()) << c.name << ": " << version.error();
        c.change("s-" + id);
        // Compares value or error in one go, so the case with the removed row needs no branch of
        // its own.
        EXPECT_EQ(mark_session_synced_if_unchanged("s-" + id, *version), c.expected) << c.name;
        EXPECT_EQ(query("SELECT synced_to_server FROM agent_sessions WHERE id = '" + id + "'"),
                  c.synced ? Lines{c.synced} : Lines{})
            << c.name;
    }
    EXPECT_EQ(get_upload_version("ghost").error(), kNoRowsText);
}

TEST_F(Uploads, FailedSessionsAreListedRetriedAndRemoved) {
    mode("claude-code", "Transcript and Metrics");
    row({.id = "old", .provider = "claude-code", .created_at = 1, .sync_failed_reason = "'first'"});
    // Synced and failed at once, to show that the failure reason alone decides whether a session
    // counts as failed.
    row({.id = "new", .provider = "claude-code", .created_at = 2, .sync_failed_reason = "'second'", .synced = 1});
    row({.id = "fine", .provider = "claude-code", .created_at = 3});

    const auto failed = get_failed_sessions();
    ASSERT_TRUE(failed.has_value());
    ASSERT_EQ(failed->size(), 2u);
    // Newest first, the reverse of the candidates' order.
    EXPECT_EQ((*failed)[0].id, "new");
    EXPECT_EQ((*failed)[0].sync_failed_reason, "second");
    EXPECT_EQ((*failed)[1].id, "old");

    // The result is the number of rows changed. A session that has not failed, or does not exist,
    // gives 0 and not an error, unlike the mark functions.
    EXPECT_EQ(retry_session_by_id("fine").value(), 0);
    EXPECT_EQ(retry_session_by_id("missing").value(), 0);
    EXPECT_EQ(retry_session_by_id("new").value(), 1);
    // The retry cleared both the reason and the synced mark of new; with either one left it would
    // not be offered.
    EXPECT_EQ(candidates(), (Lines{"new", "fine"}));

    EXPECT_EQ(remove_session_by_id("missing").value(), 0);
    EXPECT_EQ(remove_session_by_id("fine").value(), 1);

    ASSERT_TRUE(retry_failed_sessions().has_value());
    // fine has been removed and new was retried before, so old is the only one this call brings
    // back.
    EXPECT_EQ(candidates(), (Lines{"old", "new"}));

    // Only old is failed again, so the clearing below has one row to delete and one to spare.
    ASSERT_TRUE(mark_session_sync_failed("s-old", "again").has_value());
    ASSERT_TRUE(own_->execute("INSERT INTO session_assessments (id, session_id, provider, responses, completed_at) "
                              "VALUES ('r', 's-old', 'claude-code', '{}', 1)")
                    .has_value());
    ASSERT_TRUE(clear_failed_sessions().has_value());
    EXPECT_EQ(query("SELECT id FROM agent_sessions"), Lines{"new"});
    // The assessment goes with its session, in line with the cascading foreign key in the schema.
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_assessments"), Lines{"0"});
}

TEST_F(Uploads, UpdatedSessionIsUploadedAgainUnlessItFailed) {
    mode("claude-code", "Transcript and Metrics");
    // Uses the layer's own insert and not row(), so the whole path from insert to upload is
    // covered. The end time is needed for the session to be a candidate at all.
    ASSERT_TRUE(insert_session({.provider = "claude-code",
                                .project_name = "p",
                                .session_id = "s1",
                                .file_name = "f",
                                .file_path = "/f",
                                .file_size = 1,
                                .session_start_time = DateTime(std::chrono::seconds(1)),
                                .session_end_time = DateTime(std::chrono::seconds(2)),
                                .duration_ms = 1000})
                    .has_value());
    ASSERT_TRUE(mark_session_synced("s1", std::nullopt).has_value());
    EXPECT_EQ(candidates().size(), 0u);
    // The update takes back the synced mark, since what was uploaded is no longer the current
    // state.
    ASSERT_TRUE(update_session({.session_id = "s1",
                                .file_name = "f",
                                .file_path = "/f",
                                .file_size = 2,
                                .session_end_time = DateTime(std::chrono::seconds(3))})
                    .has_value());
    EXPECT_EQ(candidates().size(), 1u);
    ASSERT_TRUE(mark_session_sync_failed("s1", "refused").has_value());
    // The same update as before, but now a failure reason is stored. It survives the update, so a
    // session that was refused is not sent again each time its file grows.
    ASSERT_TRUE(update_session({.session_id = "s1",
                                .file_name = "f",
                                .file_path = "/f",
                                .file_size = 3,
                                .session_end_time = DateTime(std::chrono::seconds(4))})
                    .has_value());
    EXPECT_EQ(candidates().size(), 0u);
}

}  // namespace
}  // namespace tessaroke::database::test
