/*
 * Runs statements through the SQL plugin the way the page does, with an invoke call and a JSON
 * reply, and compares replies and error texts word for word. The base fixture builds an app around
 * one plugin in a temporary home, and preload() then makes and migrates the database file there.
 * Later fixtures also open the back end's own connection to that file, so one statement can be
 * tried on both paths and a lock left by either shows up in the next back-end write. Time and size
 * bounds come from virtual getters that SetUp reads while it builds the plugin. Where a test uses
 * both sides, preload() comes before init_database(), so the back end meets a file that already
 * has its schema.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "database/database.h"
#include "database/fixture.h"
#include "database/migrations.h"
#include "shell/plugins/sql/sql.h"
#include "sqlite/guard.h"
#include "sqlite/sqlite.h"

namespace tessaroke::database::test {
namespace {

using json = shell::Json;
using shell::plugins::sql::SqlPlugin;

// The plugin places the name in the application's config folder, so this means
// .config/com.tessaroke.desktop/tessaroke.db under the temporary home. The migrations are
// registered under kDatabaseUrl; this text must equal it, or load would answer "Unknown database".
constexpr const char* kUrl = "sqlite:tessaroke.db";

// The back end keeps its connection outside the fixture, so it is reset both before and after a
// test; otherwise one test could go on using a file in the home of another.
class SqlModule : public ::testing::Test {
protected:
    // The bounds are read here and not in a constructor, because a virtual call from a base
    // constructor would miss the overrides of derived fixtures. Nothing is preloaded yet, which
    // lets a test put its own file or folder at the path first.
    void SetUp() override {
        reset_for_tests();
        auto owned = std::make_unique<SqlPlugin>(std::map<std::string, std::vector<shell::plugins::sql::Migration>>{
                                                     {std::string(kDatabaseUrl), migrations()}},
                                                 time_bound(), max_result_bytes());
        // Ownership moves into the builder just below. The plain pointer is kept so that tests can
        // call setup() directly, and it must not be used once app_ is gone.
        plugin_ = owned.get();
        shell::Builder builder;
        builder.plugin(std::move(owned));
        app_ = std::make_unique<shell::App>(builder.build(tessaroke::testing::test_context()));
        app_->add_window(std::make_shared<tessaroke::testing::RecordingWindow>("main"));
    }
    void TearDown() override { reset_for_tests(); }

    // Addresses the command with the plugin prefix, so "load" is sent as "plugin:sql|load". The
    // same full name appears in the texts about invalid arguments.
    shell::InvokeResult call(const std::string& command, json args) {
        return tessaroke::testing::invoke_and_wait(app_->handle(), "plugin:sql|" + command, std::move(args));
    }
    // Passes the setting as a list with one URL, {"preload":["sqlite:tessaroke.db"]}. The inner
    // braces matter: a bare string is refused, as BadPreloadSettingIsReported shows.
    Result<void> preload() { return plugin_->setup(app_->handle(), json{{"preload", {kUrl}}}); }
    virtual std::chrono::milliseconds time_bound() const { return sqlite::kStatementTimeBound; }
    virtual std::size_t max_result_bytes() const { return sqlite::kMaxResultBytes; }

    // Declared first, so it is created before SetUp runs and destroyed last. The folder therefore
    // outlives the app and the plugin that has files open in it.
    TempHome home_;
    SqlPlugin* plugin_ = nullptr;
    std::unique_ptr<shell::App> app_;
};

TEST_F(SqlModule, PreloadMigratesTheFileTheBackEndThenOpens) {
    ASSERT_TRUE(preload().has_value());
    // Looked up before the back end opens anything, so the file can only come from the preload.
    const auto file = home_.root() / ".config/com.tessaroke.desktop/tessaroke.db";
    ASSERT_TRUE(std::filesystem::exists(file));

    // The back end finds the full schema at once and shares the file.
    ASSERT_TRUE(init_database().has_value());
    // Written through the back end's connection and read below through the plugin's, which works
    // only if both have the same file open. cwd is left unset to see how a NULL comes back.
    ASSERT_TRUE(insert_session({.provider = "codex",
                                .project_name = "proj",
                                .session_id = "s1",
                                .file_name = "f.jsonl",
                                .file_path = "/f.jsonl",
                                .file_size = 5})
                    .has_value());

    // The URL is already loaded by the preload; loading it again is no error and answers with the
    // URL itself.
    EXPECT_EQ(call("load", {{"db", kUrl}}), json(kUrl));
    const auto rows = call("select", {{"db", kUrl}, {"query", "SELECT session_id, file_size, cwd FROM agent_sessions WHERE provider = $1"}, {"values", {"codex"}}});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(rows->dump(), R"([{"session_id":"s1","file_size":5,"cwd":null}])");

    // Both settings belong to a connection and not to the file, so this reads what the plugin set
    // on its own. Joining two tables of one row each puts both values into a single row.
    const auto settings = call("select", {{"db", kUrl}, {"query", "SELECT * FROM pragma_foreign_keys, pragma_busy_timeout"}, {"values", json::array()}});
    EXPECT_EQ(settings->dump(), R"([{"foreign_keys":1,"timeout":5000}])");
    // Reading the migration table is allowed, while writing it is refused. There is one row for
    // each migration, and the doubled braces print as single ones: three migrations would give
    // [{"n":3}].
    const auto versions = call("select", {{"db", kUrl}, {"query", "SELECT COUNT(*) AS n FROM _tessaroke_migrations"}});
    EXPECT_EQ(versions->dump(), fmt::format(R"([{{"n":{}}}])", migrations().size()));

    // A second preload (a restart) applies nothing new.
    SqlPlugin again(std::map<std::string, std::vector<shell::plugins::sql::Migration>>{{std::string(kDatabaseUrl), migrations()}});
    EXPECT_TRUE(again.setup(app_->handle(), json{{"preload", {kUrl}}}).has_value());
}

// A file a newer build migrated further still loads, but read-only and with nothing migrated.
TEST_F(SqlModule, AFileMadeByANewerBuildLoadsReadOnly) {
    const auto file = home_.root() / ".config/com.tessaroke.desktop/tessaroke.db";
    {
        // The block closes this connection before the preload opens the file.
        auto db = tessaroke::testing::migrated(file);
        // One row is enough to make the file look newer: if the highest known version were 4, the
        // table would now record 5 as applied. The schema itself stays the one this build knows.
        ASSERT_TRUE(db.execute(fmt::format("INSERT INTO {} (version, description, installed_on, success, checksum, "
                                           "execution_time) VALUES (?, 'from a newer build', 1, 1, 'x', 0)",
                                           sqlite::kMigrationTable),
                               {sqlite::highest_version(migrations()) + 1})
                        .has_value());
    }
    // A newer file counts as a successful preload, so the page can still show its data.
    ASSERT_TRUE(preload().has_value());
    const auto inserted = call("execute", {{"db", kUrl},
                                           {"query", "INSERT INTO session_metrics (id, session_id, provider, timestamp, "
                                                     "created_at) VALUES ('m1', 's1', 'codex', 1, 1)"}});
    // The statement is one the guard lets through on a normal file. The refusal is SQLite's own
    // text for a connection that cannot write.
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error(), json("attempt to write a readonly database"));
    const auto rows = call("select", {{"db", kUrl}, {"query", "SELECT COUNT(*) AS n FROM agent_sessions"}});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(rows->dump(), R"([{"n":0}])");
}

TEST_F(SqlModule, ExecuteBindsValuesAsThePageSendsThem) {
    ASSERT_TRUE(preload().has_value());
    // One value of each JSON kind is bound: texts, integers, a boolean, a fraction, an array, an
    // object and null.
    const auto inserted = call("execute", {{"db", kUrl},
                                           {"query", "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, "
                                                     "used_plan_mode, read_write_ratio, compact_event_steps, custom_metrics, error_types) "
                                                     "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)"},
                                           {"values", {"m1", "s1", "codex", 1, 2, true, 0.5, json::array({3, 7}), {{"k", "v"}}, nullptr}}});
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
    // The keys appear in the order they were added, not sorted, so the dumped text can be compared
    // directly. The id here is the text 'm1', so lastInsertId is the row number SQLite gave the
    // first row, 1.
    EXPECT_EQ(inserted->dump(), R"({"rowsAffected":1,"lastInsertId":1})");
    const auto row = call("select", {{"db", kUrl},
                                     {"query", "SELECT used_plan_mode, read_write_ratio, compact_event_steps, custom_metrics, "
                                               "error_types FROM session_metrics"}});
    // SQLite has no boolean or JSON storage class, so true comes back as 1 and the array and
    // object come back as their compact JSON text. null is stored as a real NULL, not as the text
    // "null".
    EXPECT_EQ(row->dump(), R"([{"used_plan_mode":1,"read_write_ratio":0.5,"compact_event_steps":"[3,7]","custom_metrics":"{\"k\":\"v\"}","error_types":null}])");

    // An update that matches no row succeeds with a count of 0, so a caller who needs a row to
    // exist has to look at the count.
    const auto none = call("execute", {{"db", kUrl}, {"query", "UPDATE session_metrics SET provider = 'x' WHERE id = 'nope'"}, {"values", json::array()}});
    EXPECT_EQ(none->at("rowsAffected"), 0);
    // execute also accepts a statement that returns rows; the reply then carries only the counts.
    const auto select_only = call("execute", {{"db", kUrl}, {"query", "SELECT 1"}, {"values", json::array()}});
    EXPECT_EQ(select_only->at("rowsAffected"), 0);

    // Reuses the id 'm1' from above. Constraint errors reach the page in SQLite's own words, and
    // "values" may be left out when nothing is bound.
    const auto clash = call("execute", {{"db", kUrl}, {"query", "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('m1', 's', 'p', 1, 1)"}});
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error(), json("UNIQUE constraint failed: session_metrics.id"));
}

TEST_F(SqlModule, RefusesGuardedStatementsAndForeignUrls) {
    ASSERT_TRUE(preload().has_value());
    // Target for ATTACH and VACUUM INTO, both of which would create this file if they ran.
    const auto other = (home_.root() / "other.db").string();
    // The cases fail at different stages: the guard, the parameter count, the form of the URL, the
    // shape of the arguments, and the lookup of a loaded database. "sqlite:never.db" is well
    // formed, so select and close get as far as the lookup and report it as not loaded, not as
    // invalid.
    const struct {
        const char* command;
        json args;
        std::string error;
    } cases[] = {
        {"execute", {{"db", kUrl}, {"query", "ATTACH DATABASE '" + other + "' AS o"}}, "Statement not allowed: ATTACH"},
        {"select", {{"db", kUrl}, {"query", "VACUUM INTO '" + other + "'"}}, "Statement not allowed: VACUUM INTO"},
        {"execute", {{"db", kUrl}, {"query", "DROP TABLE agent_sessions"}}, "Statement not allowed: changing the schema"},
        {"execute", {{"db", kUrl}, {"query", "DELETE FROM _tessaroke_migrations"}}, "Statement not allowed: writing the migration bookkeeping"},
        {"execute", {{"db", kUrl}, {"query", "PRAGMA foreign_keys = 0"}}, "Statement not allowed: setting PRAGMA foreign_keys"},
        {"execute", {{"db", kUrl}, {"query", "DELETE FROM projects; DELETE FROM agent_sessions"}}, "Statement not allowed: more than one statement in one text"},
        {"execute", {{"db", kUrl}, {"query", "SELECT $1"}, {"values", {1, 2}}}, "Wrong number of parameters passed to query. Got 2, needed 1"},
        {"load", {{"db", "sqlite:../escape.db"}}, "Invalid database URL: sqlite:../escape.db (expected sqlite:<file name>)"},
        {"load", {{"db", "sqlite:/tmp/x.db"}}, "Invalid database URL: sqlite:/tmp/x.db (expected sqlite:<file name>)"},
        {"load", {{"db", "sqlite:a/b.db"}}, "Invalid database URL: sqlite:a/b.db (expected sqlite:<file name>)"},
        {"load", {{"db", "sqlite:.."}}, "Invalid database URL: sqlite:.. (expected sqlite:<file name>)"},
        {"load", {{"db", "sqlite:"}}, "Invalid database URL: sqlite: (expected sqlite:<file name>)"},
        {"load", {{"db", "postgres://localhost/db"}}, "Invalid database URL: postgres://localhost/db (expected sqlite:<file name>)"},
        {"load", json::object(), "invalid args `db` for command `plugin:sql|load`: expected a string"},
        {"select", {{"db", kUrl}}, "invalid args `query` for command `plugin:sql|select`: expected a string"},
        {"select", {{"db", kUrl}, {"query", "SELECT 1"}, {"values", "x"}}, "invalid args `values` for command `plugin:sql|select`: expected an array"},
        {"select", {{"db", "sqlite:never.db"}, {"query", "SELECT 1"}}, "database sqlite:never.db not loaded"},
        {"close", {{"db", "sqlite:never.db"}}, "database sqlite:never.db not loaded"},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.command, c.args);
        // Stops the test here, since a reply that succeeded has no error to compare on the next
        // line.
        ASSERT_FALSE(reply.has_value()) << c.command << " " << c.args.dump();
        EXPECT_EQ(reply.error(), json(c.error)) << c.command << " " << c.args.dump();
    }
    // An error text alone does not prove that nothing ran, so the disk is checked for the files
    // these statements and URLs would have made.
    EXPECT_FALSE(std::filesystem::exists(other));
    // Taken from .config/com.tessaroke.desktop, "../escape.db" would land one level up, in
    // .config.
    EXPECT_FALSE(std::filesystem::exists(home_.root() / ".config/escape.db"));
    // The table is still listed in the schema, so the refused DROP TABLE had no effect.
    EXPECT_EQ(call("select", {{"db", kUrl}, {"query", "SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'agent_sessions'"}})->dump(),
              R"([{"n":1}])");
}

// The names below are well formed, so they pass the URL check and fail the next one, which asks
// whether the application knows the database. Hence "Unknown database" and not "Invalid database
// URL".
TEST_F(SqlModule, OnlyTheApplicationsDatabaseLoadsAndCloseForgetsIt) {
    // Plain names beside the real file would each make a new database in the config folder.
    for (const char* url : {"sqlite:scratch.db", "sqlite:tessaroke.db-wal", "sqlite::memory:", "sqlite:TESSAROKE.DB"}) {
        // The name must match exactly: a suffix such as "-wal" or a change of case makes it
        // another database.
        EXPECT_EQ(call("load", {{"db", url}}).error(), json(fmt::format("Unknown database: {}", url))) << url;
    }
    EXPECT_FALSE(std::filesystem::exists(home_.root() / ".config/com.tessaroke.desktop/scratch.db"));
    EXPECT_FALSE(std::filesystem::exists(home_.root() / ".config/com.tessaroke.desktop/tessaroke.db-wal"));
    // setup() applies the same check as load, but reports a plain string where the invoke reply
    // holds a JSON value.
    EXPECT_EQ(plugin_->setup(app_->handle(), json{{"preload", {"sqlite:scratch.db"}}}).error(),
              "Unknown database: sqlite:scratch.db");

    // Loading the migrated URL on demand migrates it; close without a name closes everything.
    EXPECT_EQ(call("load", {{"db", kUrl}}), json(kUrl));
    EXPECT_EQ(call("select", {{"db", kUrl}, {"query", "SELECT COUNT(*) AS n FROM agent_sessions"}})->dump(), R"([{"n":0}])");
    EXPECT_EQ(call("close", {{"db", kUrl}}), json(true));
    // select does not reopen a closed database, even one the application knows; the page has to
    // call load again first.
    EXPECT_EQ(call("select", {{"db", kUrl}, {"query", "SELECT 1"}}).error(), json("database sqlite:tessaroke.db not loaded"));
    EXPECT_EQ(call("load", {{"db", kUrl}}), json(kUrl));
    EXPECT_EQ(call("close", json::object()), json(true));
    EXPECT_FALSE(call("select", {{"db", kUrl}, {"query", "SELECT 1"}}).has_value());
}

TEST_F(SqlModule, BadPreloadSettingIsReported) {
    // A single URL must still be wrapped in a list; a bare string is not taken as a list of one.
    EXPECT_EQ(plugin_->setup(app_->handle(), json{{"preload", "sqlite:tessaroke.db"}}).error(),
              "preload must be a list of database URLs");
    EXPECT_EQ(plugin_->setup(app_->handle(), json{{"preload", {"sqlite:../x.db"}}}).error(),
              "Invalid database URL: sqlite:../x.db (expected sqlite:<file name>)");
    // Without the setting nothing is opened and setup still succeeds; a later load opens the
    // database on demand.
    EXPECT_TRUE(plugin_->setup(app_->handle(), json::object()).has_value());
}

TEST_F(SqlModule, AFolderAtTheDatabasePathIsNamedAsSuch) {
    const auto folder = home_.root() / ".config/com.tessaroke.desktop/tessaroke.db";
    // The inner folder makes the database path a folder with content, and gives the last check
    // something that must survive.
    std::filesystem::create_directories(folder / "kept");
    const std::string error = "Cannot open the database: " + folder.string() + " is a folder, not a database file";

    // The preload, a load from the page and the back end each try the path by themselves and must
    // give the same text, full path included.
    EXPECT_EQ(preload().error(), error);
    EXPECT_EQ(call("load", {{"db", kUrl}}).error(), json(error));
    EXPECT_EQ(init_database().error(), error);
    // Nothing opened, so the operations answer as without a database; the folder is left alone.
    EXPECT_EQ(execute_sql_query("SELECT 1", {}).error(), "Query is not read-only");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "kept"));
}

// The front end reaches the file through the SQL module's connection and through raw
// statements on the back end's own; the guard must hold on both.
class FrontEndStatements : public SqlModule {
protected:
    // The base SetUp has to run first, because preload() needs the plugin and app it creates. A
    // failed ASSERT here makes the test body be skipped, so no test runs with only one of the two
    // connections.
    void SetUp() override {
        SqlModule::SetUp();
        ASSERT_TRUE(preload().has_value());
        ASSERT_TRUE(init_database().has_value());
    }

    // The error texts of `sql` through the SQL module and as a raw statement; "" for success.
    std::pair<std::string, std::string> errors_of(const std::string& sql) {
        const auto module = call("execute", {{"db", kUrl}, {"query", sql}});
        // A raw statement does not pass through the plugin, so the fixture's time bound has to be
        // handed over here for both paths to share it.
        const auto raw = execute_sql_query(sql, {}, time_bound());
        // The plugin's error is a JSON value and the raw one a string, so the first is unwrapped
        // to make the two comparable.
        return {module ? "" : module.error().get<std::string>(), raw ? "" : raw.error()};
    }

    // The back end's own write, which a lock left behind by the front end would block.
    Result<std::string> back_end_write(const std::string& session_id) {
        return insert_session({.provider = "codex",
                               .project_name = "proj",
                               .session_id = session_id,
                               .file_name = "f.jsonl",
                               .file_path = "/f.jsonl",
                               .file_size = 5});
    }
};

// A transaction kept open by one call would hold its locks into later calls. In SQLite a SAVEPOINT
// outside a transaction starts one too, so it is treated like BEGIN.
TEST_F(FrontEndStatements, ATransactionLeftOpenIsUndoneAndRefused) {
    for (const char* sql : {"BEGIN", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE", "SAVEPOINT s"}) {
        const auto [module, raw] = errors_of(sql);
        EXPECT_EQ(module, "Statement not allowed: a transaction left open") << sql;
        EXPECT_EQ(raw, "Statement not allowed: a transaction left open") << sql;
        // Needs the write lock, which BEGIN IMMEDIATE or BEGIN EXCLUSIVE would still hold if the
        // refusal had not also rolled back. The id differs in each round, for example "after
        // BEGIN", so the rounds do not share a row.
        EXPECT_TRUE(back_end_write(std::string("after ") + sql).has_value()) << sql;
    }
    // The module's next statement commits on its own, so the back end sees it.
    ASSERT_TRUE(call("execute", {{"db", kUrl}, {"query", "INSERT INTO projects (id, name, cwd, type, created_at, updated_at) "
                                                         "VALUES ('p1', 'web', '/web', 'node', 1, 1)"}})
                    .has_value());
    EXPECT_EQ(json(*execute_sql_query("SELECT id FROM projects", {})), json::parse(R"([{"id":"p1"}])"));
}

TEST_F(FrontEndStatements, PragmasPassOnlyFromTheReadOnlyList) {
    const auto hard_limit = sqlite3_hard_heap_limit64(-1);
    const auto soft_limit = sqlite3_soft_heap_limit64(-1);
    const struct {
        const char* sql;
        const char* error;
    } refused[] = {
        {"PRAGMA hard_heap_limit = 1", "Statement not allowed: setting PRAGMA hard_heap_limit"},
        {"PRAGMA soft_heap_limit = 1", "Statement not allowed: setting PRAGMA soft_heap_limit"},
        {"PRAGMA journal_mode = WAL", "Statement not allowed: setting PRAGMA journal_mode"},
        {"PRAGMA main.journal_mode = OFF", "Statement not allowed: setting PRAGMA journal_mode"},
        {"PRAGMA journal_mode", "Statement not allowed: PRAGMA journal_mode"},
        {"PRAGMA synchronous = OFF", "Statement not allowed: setting PRAGMA synchronous"},
        {"PRAGMA locking_mode = EXCLUSIVE", "Statement not allowed: setting PRAGMA locking_mode"},
        {"PRAGMA temp_store_directory = '/tmp'", "Statement not allowed: setting PRAGMA temp_store_directory"},
        {"PRAGMA ignore_check_constraints = ON", "Statement not allowed: setting PRAGMA ignore_check_constraints"},
        {"PRAGMA foreign_keys = OFF", "Statement not allowed: setting PRAGMA foreign_keys"},
        {"PRAGMA writable_schema = ON", "Statement not allowed: setting PRAGMA writable_schema"},
        {"PRAGMA user_version = 7", "Statement not allowed: setting PRAGMA user_version"},
        {"PRAGMA busy_timeout = 0", "Statement not allowed: setting PRAGMA busy_timeout"},
        {"PRAGMA wal_checkpoint(TRUNCATE)", "Statement not allowed: setting PRAGMA wal_checkpoint"},
        {"PRAGMA optimize", "Statement not allowed: PRAGMA optimize"},
        // A table-valued pragma prepares its PRAGMA only while the outer statement runs.
        {"SELECT * FROM pragma_hard_heap_limit", "Statement not allowed: PRAGMA hard_heap_limit"},
        {"SELECT * FROM pragma_journal_mode", "Statement not allowed: PRAGMA journal_mode"},
        {"SELECT fts3_tokenizer('simple')", "Statement not allowed: fts3_tokenizer"},
        {"SELECT hex(fts3_tokenizer('simple'))", "Statement not allowed: fts3_tokenizer"},
    };
    for (const auto& c : refused) {
        const auto [module, raw] = errors_of(c.sql);
        EXPECT_EQ(module, c.error) << c.sql;
        EXPECT_EQ(raw, c.error) << c.sql;
    }
    // Compares with the values read at the start, so a limit that was changed and then reported as
    // refused would still be noticed.
    EXPECT_EQ(sqlite3_hard_heap_limit64(-1), hard_limit);
    EXPECT_EQ(sqlite3_soft_heap_limit64(-1), soft_limit);
    // The values are the ones from before the refused "foreign_keys = OFF" and "user_version = 7".
    // These rows are nlohmann::json objects, which sort their keys, so foreign_keys comes first
    // although the query names it second.
    EXPECT_EQ(json(*execute_sql_query("SELECT * FROM pragma_user_version, pragma_foreign_keys", {})),
              json::parse(R"([{"foreign_keys":1,"user_version":0}])"));
    EXPECT_TRUE(back_end_write("s1").has_value());

    // These describe tables and indexes or read a setting. foreign_keys and user_version are also
    // in the refused list with a value: reading them passes, setting them does not. An argument
    // that names a table or index does not count as setting.
    for (const char* allowed : {"PRAGMA table_info(agent_sessions)", "PRAGMA index_list('agent_sessions')",
                                "PRAGMA main.index_info(agent_sessions_provider_idx)",
                                "PRAGMA foreign_key_list(session_assessments)", "PRAGMA foreign_keys", "PRAGMA user_version",
                                "SELECT name FROM pragma_table_info('projects')", "SELECT * FROM pragma_busy_timeout"}) {
        const auto [module, raw] = errors_of(allowed);
        EXPECT_EQ(module, "") << allowed;
        EXPECT_EQ(raw, "") << allowed;
    }
}

TEST_F(FrontEndStatements, AStatementStillRunningWhenTheProcessEndsIsInterrupted) {
    // Written by the runner and polled by this thread, hence atomic. rows is a plain variable: it
    // is filled before done is set and read only after the join.
    std::atomic<bool> done = false;
    Result<std::vector<nlohmann::json>> rows;
    std::thread runner([&] {
        // The recursion has no LIMIT, so the count never finishes by itself.
        rows = execute_sql_query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c", {});
        done = true;
    });
    // Until the statement has started there is nothing to interrupt, so keep asking.
    while (!done) {
        sqlite::interrupt_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    ASSERT_FALSE(rows.has_value());
    // SQLite's own word for an interrupted statement. A statement stopped by the time bound gives
    // a longer text that names the bound, so the two causes can be told apart.
    EXPECT_EQ(rows.error(), "interrupted");
    EXPECT_TRUE(back_end_write("s1").has_value());
}

// The short bound reaches both paths: the plugin gets it when SetUp builds it, and raw statements
// get it from errors_of.
class RunawayStatements : public FrontEndStatements {
protected:
    std::chrono::milliseconds time_bound() const override { return std::chrono::milliseconds(50); }
};

TEST_F(RunawayStatements, AreInterruptedAtTheBoundAndReleaseTheFile) {
    const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c";
    for (int round = 0; round < 2; ++round) {  // the bound starts again with each statement
        const auto [module, raw] = errors_of(endless);
        EXPECT_EQ(module, "Statement interrupted: it ran longer than 50 ms");
        EXPECT_EQ(raw, "Statement interrupted: it ran longer than 50 ms");
        // An ordinary statement right after the interruption shows that the plugin's connection is
        // still usable and no interrupt is pending.
        EXPECT_EQ(call("select", {{"db", kUrl}, {"query", "SELECT 1 AS one"}})->dump(), R"([{"one":1}])");
    }
    // The interrupted statements must not keep a read or write lock on the file, or this write
    // would fail.
    EXPECT_TRUE(back_end_write("s1").has_value());
}

// Lowers the cap for the plugin only. Raw statements do not read this getter and keep their
// default.
class CappedResults : public FrontEndStatements {
protected:
    std::size_t max_result_bytes() const override { return 1024 * 1024; }
};

TEST_F(CappedResults, AResultPastTheCapFailsTheCallAndTheNextOneRuns) {
    const std::string too_large = "Query result too large: over 1 MiB; select fewer rows or smaller values";
    // The cap is 1048576 bytes. 300000 random bytes become 400000 characters of base64 and fit.
    // 450000 become 600000, so one row fits but two make 1200000. The 20000 texts of 100
    // characters add up to 2000000, although each is tiny.
    const struct {
        const char* sql;
        bool fits;
    } cases[] = {
        {"SELECT randomblob(300000) AS b", true},
        {"SELECT zeroblob(2 * 1024 * 1024) AS b", false},
        // Each row fits; together they do not, and a blob counts at its base64 size.
        {"SELECT randomblob(450000) AS b UNION ALL SELECT randomblob(450000)", false},
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 20000) SELECT printf('%100d', x) AS t FROM c",
         false},
        // A value past the cap is refused before it is made, even where the reply would be small.
        {"SELECT length(randomblob(2 * 1024 * 1024)) AS n", false},
    };
    for (const auto& c : cases) {
        const auto reply = call("select", {{"db", kUrl}, {"query", c.sql}});
        EXPECT_EQ(reply.has_value(), c.fits) << c.sql;
        // A reply that wrongly succeeds is already reported above and has no error to read.
        if (!c.fits && !reply) {
            EXPECT_EQ(reply.error(), json(too_large)) << c.sql;
        }
        // Run after every case, so a refused result must leave neither a lowered limit that blocks
        // small queries nor a broken connection.
        EXPECT_EQ(call("select", {{"db", kUrl}, {"query", "SELECT 1 AS one"}})->dump(), R"([{"one":1}])");
    }
    // An execute collects no rows, so nothing is counted against it.
    EXPECT_TRUE(call("execute", {{"db", kUrl}, {"query", "SELECT zeroblob(2 * 1024 * 1024)"}}).has_value());
    // Raw statements on the back end's connection are held to the default cap.
    for (const char* sql : {"SELECT zeroblob(40 * 1024 * 1024) AS a, zeroblob(40 * 1024 * 1024) AS b",
                            "SELECT randomblob(900000000) AS a, randomblob(900000000) AS b"}) {
        // In the first text each value is 40 MiB, under the cap of 64 MiB, but together they are
        // over it. In the second, one value alone is already far over.
        const auto raw = execute_sql_query(sql, {});
        ASSERT_FALSE(raw.has_value()) << sql;
        EXPECT_EQ(raw.error(), "Query result too large: over 64 MiB; select fewer rows or smaller values") << sql;
    }
    // The bound lasts only for the call: the back end's own statements are not held to it.
    const auto own = with_connection_mut([](sqlite::Connection& connection) -> Result<bool> {
        auto statement = TRY(connection.prepare("SELECT length(zeroblob(100 * 1024 * 1024))"));
        return statement.step();
    });
    EXPECT_TRUE(own.has_value()) << own.error();
    EXPECT_TRUE(back_end_write("s1").has_value());
}

}  // namespace
}  // namespace tessaroke::database::test
