/*
 * Checks the migration list against a real SQLite file. schema_text() renders tables, columns,
 * foreign keys and indexes as text, which is compared with kSchema for a fresh file and for files
 * that were stopped at an older version, filled with rows and then upgraded. The tests get a
 * connection from migrated(), pass it to apply_migrations() with the real list or an altered copy,
 * and read the outcome back with column(). The remaining tests cover the refusal of edited or too
 * new migrations, the rollback of a failing one, and the constraints of the finished schema.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/migrations.h"
#include "fixture.h"
#include "shell/plugins/sql/migrate.h"
#include "sqlite/guard.h"

namespace tessaroke::database::test {
namespace {

using sqlite::kMigrationTable;

// The schema as text: per table its columns (pragma table_info), foreign keys and indexes.
std::string schema_text(Connection& db, bool with_bookkeeping = false) {
    std::string out;
    // Sorting by name makes the text independent of creation order. A table that kSchema lacks
    // adds a block and so fails the comparison.
    for (const auto& table : column(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        // The runner's own table is no part of kSchema, so it is left out unless the caller asks
        // for it.
        if (table == kMigrationTable && !with_bookkeeping) {
            continue;
        }
        out += "table " + table + "\n";
        // "notnull" is quoted because NOTNULL is an SQL keyword in SQLite. The rows keep the
        // table's column order, so a column that a migration appends has to stand at the same
        // place in kSchema.
        auto columns = db.prepare(fmt::format("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('{}')", table));
        // A failed step counts as the end of the rows, here and in the loops below. An error
        // therefore shows as missing lines in the comparison, not as a message of its own.
        while (columns->step().value_or(false)) {
            // The inner optional is empty when the column has no default, and an error is folded
            // into the same case. A default is the SQL expression as declared, quotes included, as
            // in 'pending'.
            const auto dflt = columns->optional_text(3).value_or(std::nullopt);
            // notnull and pk are separate flags: SQLite lets a non-integer primary key hold NULL
            // unless NOT NULL is declared too. So agent_sessions gives "id TEXT PK" and
            // session_assessments "id TEXT NOT NULL PK". pk is the position within the key, hence
            // the test for non-zero.
            out += fmt::format("  {} {}{}{}{}\n", *columns->text(0), *columns->text(1),
                               *columns->integer(2) ? " NOT NULL" : "", dflt ? " DEFAULT " + *dflt : "",
                               *columns->integer(4) ? " PK" : "");
        }
        // from, table and to are SQL keywords and need the quotes to be read as column names.
        auto keys = db.prepare(fmt::format("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('{}')", table));
        while (keys->step().value_or(false)) {
            out += fmt::format("  foreign key ({}) references {}({}) on delete {}\n", *keys->text(0), *keys->text(1),
                               *keys->text(2), *keys->text(3));
        }
        // origin tells where an index comes from: c for CREATE INDEX, u for a UNIQUE constraint,
        // pk for a PRIMARY KEY. The last two get automatic sqlite_autoindex names, numbered per
        // table.
        auto indexes = db.prepare(fmt::format(
            "SELECT name, \"unique\", origin FROM pragma_index_list('{}') ORDER BY name", table));
        while (indexes->step().value_or(false)) {
            const std::string name = *indexes->text(0);
            std::string columns_of;
            // seqno is the column's place in the index. The order belongs to the definition, since
            // an index on (a, b) serves other lookups than one on (b, a).
            for (const auto& c : column(db, fmt::format("SELECT name FROM pragma_index_info('{}') ORDER BY seqno", name))) {
                columns_of += (columns_of.empty() ? "" : ", ") + c;
            }
            out += fmt::format("  {}index {} ({}) {}\n", *indexes->integer(1) ? "unique " : "", name, columns_of,
                               *indexes->text(2));
        }
    }
    return out;
}

// Written from the schema's definition, not from the migrations' text.
constexpr const char* kSchema = R"(table agent_sessions
  id TEXT PK
  provider TEXT NOT NULL
  project_name TEXT NOT NULL
  session_id TEXT NOT NULL
  file_name TEXT NOT NULL
  file_path TEXT NOT NULL
  file_size INTEGER NOT NULL
  session_start_time INTEGER
  session_end_time INTEGER
  duration_ms INTEGER
  processing_status TEXT DEFAULT 'pending'
  queued_at INTEGER
  processed_at INTEGER
  assessment_status TEXT DEFAULT 'not_started'
  assessment_completed_at INTEGER
  project_id TEXT
  ai_model_summary TEXT
  ai_model_quality_score INTEGER
  ai_model_metadata TEXT
  synced_to_server INTEGER DEFAULT 0
  synced_at INTEGER
  server_session_id TEXT
  created_at INTEGER NOT NULL
  uploaded_at INTEGER NOT NULL
  cwd TEXT
  sync_failed_reason TEXT
  ai_model_phase_analysis TEXT
  core_metrics_status TEXT DEFAULT 'pending'
  core_metrics_processed_at INTEGER
  file_hash TEXT
  git_branch TEXT
  first_commit_hash TEXT
  latest_commit_hash TEXT
  source_signature TEXT
  source_project TEXT
  index agent_sessions_core_metrics_idx (core_metrics_status) c
  index agent_sessions_created_at_idx (created_at) c
  index agent_sessions_cwd_idx (cwd) c
  index agent_sessions_file_hash_idx (file_hash) c
  index agent_sessions_git_branch_idx (git_branch) c
  index agent_sessions_project_id_idx (project_id) c
  index agent_sessions_provider_idx (provider) c
  unique index agent_sessions_session_id_unique (session_id) c
  index agent_sessions_session_idx (session_id) c
  index agent_sessions_sync_idx (synced_to_server) c
  unique index sqlite_autoindex_agent_sessions_1 (id) pk
table projects
  id TEXT PK
  name TEXT NOT NULL
  github_repo TEXT
  cwd TEXT NOT NULL
  type TEXT NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  index projects_name_idx (name) c
  index projects_type_idx (type) c
  index projects_updated_at_idx (updated_at) c
  unique index sqlite_autoindex_projects_1 (id) pk
  unique index sqlite_autoindex_projects_2 (cwd) u
table session_assessments
  id TEXT NOT NULL PK
  session_id TEXT NOT NULL
  provider TEXT NOT NULL
  responses TEXT NOT NULL
  survey_type TEXT
  duration_seconds REAL
  rating TEXT
  completed_at INTEGER NOT NULL
  created_at INTEGER NOT NULL DEFAULT unixepoch() * 1000
  foreign key (session_id) references agent_sessions(session_id) on delete CASCADE
  index session_assessments_completed_at_idx (completed_at) c
  index session_assessments_provider_idx (provider) c
  index session_assessments_rating_idx (rating) c
  index session_assessments_session_idx (session_id) c
  unique index sqlite_autoindex_session_assessments_1 (id) pk
table session_metrics
  id TEXT PK
  session_id TEXT NOT NULL
  provider TEXT NOT NULL
  timestamp INTEGER NOT NULL
  response_latency_ms REAL
  task_completion_time_ms REAL
  performance_total_responses INTEGER
  read_write_ratio REAL
  input_clarity_score REAL
  read_operations INTEGER
  write_operations INTEGER
  total_user_messages INTEGER
  error_count INTEGER
  error_types TEXT
  last_error_message TEXT
  recovery_attempts INTEGER
  fatal_errors INTEGER
  interruption_rate REAL
  session_length_minutes REAL
  total_interruptions INTEGER
  engagement_total_responses INTEGER
  task_success_rate REAL
  iteration_count INTEGER
  process_quality_score REAL
  used_plan_mode INTEGER
  used_todo_tracking INTEGER
  over_top_affirmations INTEGER
  successful_operations INTEGER
  total_operations INTEGER
  exit_plan_mode_count INTEGER
  todo_write_count INTEGER
  over_top_affirmations_phrases TEXT
  improvement_tips TEXT
  custom_metrics TEXT
  created_at INTEGER NOT NULL
  usage_improvement_tips TEXT
  error_improvement_tips TEXT
  engagement_improvement_tips TEXT
  quality_improvement_tips TEXT
  performance_improvement_tips TEXT
  git_total_files_changed INTEGER
  git_lines_added INTEGER
  git_lines_removed INTEGER
  git_lines_modified INTEGER
  git_net_lines_changed INTEGER
  git_lines_read_per_line_changed REAL
  git_reads_per_file_changed REAL
  git_lines_changed_per_minute REAL
  git_lines_changed_per_tool_use REAL
  total_lines_read INTEGER
  git_diff_improvement_tips TEXT
  total_input_tokens INTEGER
  total_output_tokens INTEGER
  total_cache_created INTEGER
  total_cache_read INTEGER
  context_window_size INTEGER
  context_utilization_percent REAL
  compact_event_count INTEGER
  compact_event_steps TEXT
  messages_until_first_compact INTEGER
  avg_tokens_per_message REAL
  context_improvement_tips TEXT
  context_length INTEGER
  index session_metrics_provider_idx (provider) c
  unique index session_metrics_session_id_unique (session_id) c
  index session_metrics_session_idx (session_id) c
  unique index sqlite_autoindex_session_metrics_1 (id) pk
)";

// Gives each test its own temporary folder and a database path in it. No file is opened here; a
// test does that with migrated(), so it can choose the version to stop at.
class Schema : public ::testing::Test {
protected:
    TempHome home;
    // Must stay below home, because members are initialised in declaration order and this one
    // calls home.root().
    std::filesystem::path path = home.root() / "schema.db";
};

TEST_F(Schema, FreshFileHasExactlyTheMigratedSchema) {
    auto db = migrated(path);
    EXPECT_EQ(schema_text(db), kSchema);
    // schema_text() reads only tables and what hangs on them, so a trigger or view would go
    // unnoticed without this query.
    EXPECT_EQ(column(db, "SELECT name FROM sqlite_master WHERE type IN ('trigger', 'view')"), std::vector<std::string>{});
    std::vector<std::string> versions;
    // The versions are strings because column() returns text. A new migration has to raise this
    // bound, and kSchema has to follow if the migration changes the schema.
    for (int v = 1; v <= 21; ++v) {
        versions.push_back(std::to_string(v));
    }
    // The filter on success makes a version that was recorded as failed show up as a gap in the
    // list.
    EXPECT_EQ(column(db, fmt::format("SELECT version FROM {} WHERE success = 1 ORDER BY version", kMigrationTable)),
              versions);

    // Applying the list again changes nothing.
    const std::string before = schema_text(db, true);
    ASSERT_TRUE(shell::plugins::sql::apply_migrations(db, migrations()).has_value());
    // With the bookkeeping table included, this also shows that its columns and indexes were not
    // altered. Its rows are not part of the text.
    EXPECT_EQ(schema_text(db, true), before);
}

// An older file gets the remaining versions, keeps its rows and ends with the same schema.
TEST_F(Schema, OlderFileUpgradesAndCarriesItsData) {
    // At 4, three rows share s1 and were inserted as a, c, b; c stays, so the highest id wins, not
    // the first or last insert. At 5, m2 beats m1 by the same rule. At 11, improvement_tips is
    // copied to quality_improvement_tips and also kept, with NULL staying NULL. At 17,
    // peak_context_tokens 1234 arrives as context_length. At 19, 63 is the number of
    // session_metrics columns in kSchema.
    const struct {
        std::size_t at_version;
        // May name columns that a later migration drops, such as peak_context_tokens, which is why
        // it has to run before the upgrade.
        const char* rows;        // written at that version
        const char* check;       // read after the upgrade
        std::vector<std::string> expected;
    } cases[] = {
        {1, "", "SELECT COUNT(*) FROM agent_sessions", {"0"}},
        {4,
         "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, created_at, uploaded_at) "
         "VALUES ('a', 'codex', 'p', 's1', 'f', '/f', 1, 1, 1), ('c', 'codex', 'p', 's1', 'f', '/f', 1, 1, 1), "
         "('b', 'codex', 'p', 's1', 'f', '/f', 1, 1, 1), ('z', 'codex', 'p', 's2', 'f', '/f', 1, 1, 1);",
         "SELECT id FROM agent_sessions ORDER BY id",
         {"c", "z"}},
        {5,
         "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) "
         "VALUES ('m2', 's1', 'codex', 1, 1), ('m1', 's1', 'codex', 1, 1);",
         "SELECT id FROM session_metrics",
         {"m2"}},
        {11,
         "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, improvement_tips) "
         "VALUES ('m1', 's1', 'codex', 1, 1, 'tip one'), ('m2', 's2', 'codex', 1, 1, NULL);",
         "SELECT COALESCE(quality_improvement_tips, 'NULL') || '/' || COALESCE(improvement_tips, 'NULL') FROM session_metrics ORDER BY id",
         {"tip one/tip one", "NULL/NULL"}},
        {17,
         "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, peak_context_tokens, per_message_tokens) "
         "VALUES ('m1', 's1', 'codex', 1, 1, 1234, '[1,2]'), ('m2', 's2', 'codex', 1, 1, NULL, NULL);",
         "SELECT COALESCE(context_length, 'NULL') FROM session_metrics ORDER BY id",
         {"1234", "NULL"}},
        {19, "", "SELECT COUNT(*) FROM pragma_table_info('session_metrics')", {"63"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at_version);
        // Each case needs a file that starts from nothing, or it would continue on the fully
        // migrated one of the case before. Removing a file that does not exist is no error, so the
        // first pass works too.
        std::filesystem::remove(path);
        auto db = migrated(path, c.at_version);
        ASSERT_TRUE(db.execute_batch(c.rows).has_value());
        // Gets the whole list, not just the rest: leaving out the versions already recorded is the
        // work of apply_migrations().
        ASSERT_TRUE(shell::plugins::sql::apply_migrations(db, migrations()).has_value());
        EXPECT_EQ(schema_text(db), kSchema);
        EXPECT_EQ(column(db, c.check), c.expected);
    }
}

TEST_F(Schema, RecordedMigrationWhoseTextChangedIsRefused) {
    auto db = migrated(path, 3);
    // auto makes a copy, so the edit below does not reach the list that other tests use.
    auto changed = migrations();
    // Index 2 is version 3, the last one applied. The added text is only an SQL comment, so the
    // refusal must come from comparing the text and not from a different effect.
    changed[2].sql += "\n-- edited\n";
    const auto applied = shell::plugins::sql::apply_migrations(db, changed);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "migration 3 was previously applied but has been modified");
    // Still 3: the check ran before version 4 or any later one was applied.
    EXPECT_EQ(column(db, fmt::format("SELECT MAX(version) FROM {}", kMigrationTable)), std::vector<std::string>{"3"});
}

// A file a newer build migrated further is refused whole: nothing of an older list runs on it.
TEST_F(Schema, FileMigratedByANewerBuildIsRefusedUntouched) {
    auto db = migrated(path);
    // The list without its last entry plays the older build, so the file holds one version that
    // this list does not know. The two iterators come from separate calls, which works only while
    // migrations() returns a reference to one and the same list.
    const std::vector<shell::plugins::sql::Migration> older(migrations().begin(), migrations().end() - 1);
    const auto applied = shell::plugins::sql::apply_migrations(db, older);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), fmt::format("The database was made by a newer version of Tessaroke (migration {}); it "
                                           "is opened read-only until that version runs again",
                                           migrations().back().version));
}

TEST_F(Schema, FailingMigrationLeavesNoTrace) {
    auto db = migrated(path, 2);
    // The first two entries match what the file has recorded, so the run passes them and reaches
    // the broken third.
    std::vector<shell::plugins::sql::Migration> list(migrations().begin(), migrations().begin() + 2);
    // The first statement succeeds and the second fails, so the failure comes when the table has
    // already been altered.
    list.push_back({.version = 3, .description = "broken", .sql = "ALTER TABLE agent_sessions ADD COLUMN x TEXT; SELECT nope FROM nowhere;"});
    const auto applied = shell::plugins::sql::apply_migrations(db, list);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "migration 3 (broken) failed: no such table: nowhere");
    // The column from the first statement is gone again. SQLite can roll back ALTER TABLE, but
    // only if both statements ran in one transaction.
    EXPECT_EQ(column(db, "SELECT COUNT(*) FROM pragma_table_info('agent_sessions') WHERE name = 'x'"),
              std::vector<std::string>{"0"});
}

TEST_F(Schema, SessionIdsAreUniqueAndAssessmentsGoWithTheirSession) {
    auto db = migrated(path);
    // created_at is left out of the assessment so that its default applies. A default in seconds,
    // about 1'700'000'000, would fall far below the limit checked further down.
    ASSERT_TRUE(db.execute_batch(
                      "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, created_at, uploaded_at) "
                      "VALUES ('a', 'codex', 'p', 's1', 'f', '/f', 1, 1, 1);"
                      "INSERT INTO session_assessments (id, session_id, provider, responses, completed_at) VALUES ('r', 's1', 'codex', '{}', 1);"
                      "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('m', 's1', 'codex', 1, 1);")
                    .has_value());
    // The id is new and only session_id repeats, so the refusal can come only from the unique
    // index on session_id and not from the primary key.
    const auto again = db.execute(
        "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, created_at, uploaded_at) "
        "VALUES ('b', 'codex', 'p', 's1', 'f', '/f', 1, 1, 1)");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "UNIQUE constraint failed: agent_sessions.session_id");

    // created_at of an assessment defaults to now in milliseconds.
    EXPECT_GT(std::stoll(column(db, "SELECT created_at FROM session_assessments")[0]), 1'600'000'000'000LL);
    // The cascade runs only on a connection with foreign_keys switched on, a setting that SQLite
    // keeps per connection.
    ASSERT_TRUE(db.execute("DELETE FROM agent_sessions WHERE id = 'a'").has_value());
    EXPECT_EQ(column(db, "SELECT COUNT(*) FROM session_assessments"), std::vector<std::string>{"0"});
    // session_metrics has no foreign key in kSchema, so its row outlives the session.
    EXPECT_EQ(column(db, "SELECT COUNT(*) FROM session_metrics"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tessaroke::database::test
