/*
 * Covers what is kept for one session: its quick rating, its full record, its metrics row and the
 * log lines written along the way. SetUp inserts s1, marks it synced and drains the events, so a
 * test starts from a known row and an empty event list. Writes under test go through the database
 * layer, while own_ reads the stored columns or plants rows that the readers must cope with. For
 * those readers a missing row and a row that does not convert look the same: both give nullopt
 * without an error.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "database/database.h"
#include "fixture.h"

namespace tessaroke::database::test {
namespace {

using Lines = std::vector<std::string>;

class Ratings : public DatabaseTest {
protected:
    void SetUp() override {
        // Has to come first: it opens the database that insert_session writes to and creates the
        // window that take_events reads.
        DatabaseTest::SetUp();
        // The values differ from column to column, such as c1 and c2 for the two commits, so that
        // a mix-up of columns shows when the record is read back. The times agree with the
        // duration: 4000 - 1000 = 3000.
        ASSERT_TRUE(insert_session({.provider = "codex",
                                    .project_name = "proj",
                                    .session_id = "s1",
                                    .file_name = "s1.jsonl",
                                    .file_path = "/c/s1.jsonl",
                                    .file_size = 10,
                                    .file_hash = "h",
                                    .session_start_time = DateTime(std::chrono::milliseconds(1000)),
                                    .session_end_time = DateTime(std::chrono::milliseconds(4000)),
                                    .duration_ms = 3000,
                                    .cwd = "/w",
                                    .git_branch = "main",
                                    .first_commit_hash = "c1",
                                    .latest_commit_hash = "c2"})
                        .has_value());
        // Marked synced here so that the 0 found in synced_to_server after a rating is the work of
        // the rating and not a leftover of the insert.
        ASSERT_TRUE(mark_session_synced("s1", std::nullopt).has_value());
        take_events();
    }
};

TEST_F(Ratings, QuickRatingCreatesThenUpdatesOneAssessment) {
    EXPECT_EQ(get_session_rating("s1").value(), std::nullopt);

    ASSERT_TRUE(quick_rate_session("s1", "thumbs_up").has_value());
    EXPECT_EQ(take_events(), Lines{"session-updated \"s1\""});
    // COALESCE is needed because joining a NULL with || makes the whole line NULL. The last part
    // is 1 when the new row has the same completion and creation time.
    const auto first = query("SELECT id || '|' || provider || '|' || responses || '|' || COALESCE(survey_type, 'NULL') || '|' || "
                             "COALESCE(duration_seconds, 'NULL') || '|' || rating || '|' || (completed_at = created_at) "
                             "FROM session_assessments");
    ASSERT_EQ(first.size(), 1u);
    // The id is generated, so only the part after it is compared.
    EXPECT_NE(first[0].find("|codex|{}|NULL|NULL|thumbs_up|1"), std::string::npos) << first[0];
    EXPECT_EQ(query("SELECT assessment_status || '|' || synced_to_server || '|' || (assessment_completed_at IS NOT NULL) "
                    "FROM agent_sessions"),
              Lines{"rating_only|0|1"});

    // Kept for comparison: a second rating replaces the rating in the same row but must leave the
    // time of completion as it was.
    const auto completed = query("SELECT completed_at FROM session_assessments");
    ASSERT_TRUE(quick_rate_session("s1", "meh").has_value());
    EXPECT_EQ(take_events(), Lines{"session-updated \"s1\""});
    EXPECT_EQ(query("SELECT COUNT(*) || '|' || rating FROM session_assessments"), Lines{"1|meh"});
    EXPECT_EQ(query("SELECT completed_at FROM session_assessments"), completed);
    EXPECT_EQ(get_session_rating("s1").value(), "meh");
}

TEST_F(Ratings, RatingASessionWithoutARowWritesNothing) {
    EXPECT_EQ(quick_rate_session("ghost", "meh").error(), "Query returned no rows");
    // The error alone would not show whether a rating had been stored for a session that does not
    // exist; the count of 0 and the empty event list do.
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_assessments"), Lines{"0"});
    EXPECT_EQ(take_events(), Lines{});
}

TEST_F(Ratings, WithTwoAssessmentsTheFirstIsReadAndUpdated) {
    ASSERT_TRUE(own_->execute_batch("INSERT INTO session_assessments (id, session_id, provider, responses, rating, completed_at) "
                                    "VALUES ('a1', 's1', 'codex', '{}', 'meh', 1), ('a2', 's1', 'codex', '{}', 'meh', 1)")
                    .has_value());
    // Without an ORDER BY, which of a1 and a2 comes first is up to SQLite, so the test asks for it
    // instead of assuming a1. quick_rate_session is expected to settle on the same row.
    const auto first_id = query("SELECT id FROM session_assessments WHERE session_id = 's1'").at(0);
    ASSERT_TRUE(quick_rate_session("s1", "thumbs_down").has_value());
    // A result of exactly one line also shows that the other assessment kept its old rating.
    EXPECT_EQ(query("SELECT id || '=' || rating FROM session_assessments WHERE rating = 'thumbs_down'"),
              Lines{first_id + "=thumbs_down"});
}

TEST_F(Ratings, FullSessionRecord) {
    // Plants a NULL status along with values for columns that the insert in SetUp does not fill.
    ASSERT_TRUE(own_->execute("UPDATE agent_sessions SET core_metrics_status = NULL, ai_model_summary = 'sum', "
                              "ai_model_quality_score = 4, ai_model_metadata = '{\"m\":1}', queued_at = 5")
                    .has_value());
    const auto full = get_full_session_by_id("s1");
    ASSERT_TRUE(full.has_value());
    ASSERT_TRUE(full->has_value());
    const FullSession& s = **full;
    EXPECT_EQ(s.session_id, "s1");
    EXPECT_EQ(s.provider, "codex");
    EXPECT_EQ(s.project_name, "proj");
    EXPECT_EQ(s.file_name, "s1.jsonl");
    EXPECT_EQ(s.file_path, "/c/s1.jsonl");
    EXPECT_EQ(s.file_size, 10);
    // Given to the insert as a DateTime and read back as a plain count of milliseconds.
    EXPECT_EQ(s.session_start_time, 1000);
    EXPECT_EQ(s.session_end_time, 4000);
    EXPECT_EQ(s.duration_ms, 3000);
    EXPECT_EQ(s.processing_status, "pending");
    EXPECT_EQ(s.queued_at, 5);
    EXPECT_EQ(s.processed_at, std::nullopt);
    // The column is NULL at this point, so pending is the reader's default and not a stored value.
    EXPECT_EQ(s.core_metrics_status, "pending");
    EXPECT_EQ(s.assessment_status, "not_started");
    EXPECT_EQ(s.ai_model_summary, "sum");
    EXPECT_EQ(s.ai_model_quality_score, 4);
    EXPECT_EQ(s.ai_model_metadata, "{\"m\":1}");
    EXPECT_EQ(s.ai_model_phase_analysis, std::nullopt);
    EXPECT_EQ(s.git_branch, "main");
    EXPECT_EQ(s.first_commit_hash, "c1");
    EXPECT_EQ(s.latest_commit_hash, "c2");

    EXPECT_EQ(get_full_session_by_id("ghost").value(), std::nullopt);
    // Unlike core_metrics_status, this column has no default when read: a NULL here makes the
    // whole record read as none, though the row is still there.
    ASSERT_TRUE(own_->execute("UPDATE agent_sessions SET processing_status = NULL").has_value());
    EXPECT_EQ(get_full_session_by_id("s1").value(), std::nullopt);
}

TEST_F(Ratings, MetricsRowIsReadNewestFirstAndStrictly) {
    EXPECT_EQ(get_session_metrics("s1").value(), std::nullopt);
    // Two rows of one session can only exist without the unique index of older files.
    ASSERT_TRUE(own_->execute_batch("DROP INDEX session_metrics_session_id_unique;"
                                    "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, "
                                    "response_latency_ms, read_operations, used_plan_mode, used_todo_tracking, error_types, "
                                    "context_length, avg_tokens_per_message) VALUES "
                                    "('old', 's1', 'codex', 1, 1, 1.5, 3, 1, 0, 'a,b', 10, 2),"
                                    "('new', 's1', 'codex', 1, 2, 2.5, 4, 0, NULL, NULL, 20, NULL)")
                    .has_value());
    // created_at decides: the row with 2 wins over the one with 1, although both share timestamp 1
    // and the older one was inserted first.
    auto metrics = get_session_metrics("s1");
    ASSERT_TRUE(metrics.has_value());
    ASSERT_TRUE(metrics->has_value());
    EXPECT_EQ((*metrics)->response_latency_ms, 2.5);
    EXPECT_EQ((*metrics)->read_operations, 4);
    EXPECT_EQ((*metrics)->used_plan_mode, false);
    // A stored 0 reads as false, as in the line above, while NULL stays nullopt. The older row has
    // a 0 here, so this also shows that gaps are not filled from it.
    EXPECT_EQ((*metrics)->used_todo_tracking, std::nullopt);
    EXPECT_EQ((*metrics)->context_length, 20);

    // With the newer row gone the older one comes up, which has values in the columns that were
    // NULL before.
    ASSERT_TRUE(own_->execute("DELETE FROM session_metrics WHERE id = 'new'").has_value());
    metrics = get_session_metrics("s1");
    ASSERT_TRUE(metrics->has_value());
    EXPECT_EQ((*metrics)->session_id, "s1");
    EXPECT_EQ((*metrics)->provider, "codex");
    EXPECT_EQ((*metrics)->used_plan_mode, true);
    EXPECT_EQ((*metrics)->error_types, "a,b");
    EXPECT_EQ((*metrics)->avg_tokens_per_message, 2.0);  // a stored integer widens

    // A REAL in an integer column makes the row unreadable, which reads as none.
    ASSERT_TRUE(own_->execute("UPDATE session_metrics SET read_operations = 1.5").has_value());
    // SQLite keeps 1.5 as a REAL because making it an integer would lose the fraction. Only one
    // row is left by now, so no other could be returned in its place.
    EXPECT_EQ(get_session_metrics("s1").value(), std::nullopt);
}

TEST_F(Ratings, MessagesGoToTheDatabaseLog) {
    ASSERT_TRUE(quick_rate_session("s1", "meh").has_value());
    const auto log = home_->root() / ".tessaroke/logs/database.log";
    // Read while the database layer is still open, so the messages must have reached the file
    // without a close to push them out.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first three come from SetUp, the others from the rating. The first ends in a backslash
    // and a quote because the log holds the quoted path in escaped form. Each text is searched for
    // on its own, so their order is not checked.
    for (const char* message : {"✓ Database connection established at \\\"", "✓ Inserted session s1 into local database",
                                "✓ Marked session s1 as synced", "Quick rating session s1 with meh",
                                "Existing assessment: None", "✓ Created rating for session s1: meh"}) {
        EXPECT_NE(text.find(message), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace tessaroke::database::test
