/*
 * Runs the SQL and clearing commands against a migrated database file in a temporary home. Each
 * test adds rows, calls a command body, then checks the outcome through the fixture's own second
 * connection, which sees only what the command committed. Replies to clearing commands are also
 * compared with the lines written to the logs. Database access depends on the setup order: home
 * first, then the database layer and the second connection.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/database_commands.h"
#include "database/sessions.h"

namespace tessaroke::commands {
namespace {

using test::Json;

// Its `add_session` hides the fixture's and takes the arguments the other way round, provider
// first. Swapping them compiles without complaint, since both are strings.
class DatabaseCommands : public test::CommandTest {
protected:
    // The base setup creates the home that the database path lies in, so the database can be
    // opened only after it.
    void SetUp() override {
        test::CommandTest::SetUp();
        open_database();
    }

    // A session row of `provider` with one metrics row.
    void add_session(const std::string& provider, const std::string& session_id) {
        const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
        auto id = database::insert_session({.provider = provider,
                                            .project_name = "demo",
                                            .session_id = session_id,
                                            .file_name = session_id + ".jsonl",
                                            .file_path = "/x/" + session_id,
                                            .file_size = 1,
                                            .session_start_time = start,
                                            .session_end_time = start,
                                            .duration_ms = 0});
        ASSERT_TRUE(id.has_value()) << id.error();
        // The values are pasted into the statement, so they must not contain quotes. The metrics
        // id is derived from the session id, `m-c1` for `c1`, which means each session in a test
        // needs its own id.
        execute("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('m-" +
                session_id + "', '" + session_id + "', '" + provider + "', 1, 1)");
    }

    // The rows as the page reads them: the reply's text, which comes written already.
    CommandResult sql(const std::string& statement, Json params = Json::array()) {
        // Errors are returned as they are; only a successful reply holds text to parse.
        auto reply = run(execute_sql, "execute_sql", {{"sql", statement}, {"params", std::move(params)}});
        if (!reply) {
            return reply;
        }
        return Json::parse(shell::reply_text(*reply));
    }
};

TEST_F(DatabaseCommands, ExecuteSqlRunsOneStatementWithItsValues) {
    // The columns are selected as b, a but come back as a, b: keys are in name order, not in the
    // order of the statement.
    EXPECT_EQ(sql("SELECT 1 AS b, 2 AS a").value().dump(), R"([{"a":2,"b":1}])");
    // Shows how JSON values are bound: true becomes the integer 1, text and real numbers keep
    // their kind, and an object is stored as NULL.
    EXPECT_EQ(sql("SELECT ? AS t, ? AS f, ? AS n, ? AS r", {true, "x", Json::object(), 1.5}).value().dump(),
              R"([{"f":"x","n":null,"r":1.5,"t":1}])");
    add_session("codex", "s1");
    // A statement that yields no rows still answers with an empty array, not null.
    EXPECT_EQ(sql("UPDATE agent_sessions SET file_size = ? WHERE session_id = ?", {7, "s1"}).value(), Json::array());
    EXPECT_EQ(query("SELECT file_size FROM agent_sessions"), (std::vector<std::string>{"7"}));

    // The front end's statements run under the same guard as its SQL module.
    EXPECT_FALSE(sql("SELECT 1; DELETE FROM agent_sessions").has_value());
    EXPECT_FALSE(sql("ATTACH DATABASE '/tmp/other.db' AS other").has_value());
    EXPECT_FALSE(sql("DROP TABLE agent_sessions").has_value());
    // The row is still there, so neither the DELETE behind the semicolon nor the DROP took effect.
    EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), (std::vector<std::string>{"1"}));

    const auto wrong_count = sql("SELECT ?", Json::array());
    ASSERT_FALSE(wrong_count.has_value());
    EXPECT_EQ(wrong_count.error(), "Wrong number of parameters passed to query. Got 0, needed 1");
    // Leaving out `params` altogether is an argument error, raised before the statement is
    // considered; an empty list has to be sent explicitly.
    EXPECT_TRUE(run(execute_sql, "execute_sql", {{"sql", "SELECT 1"}})
                    .error()
                    .starts_with("invalid args `params` for command `execute_sql`: "));
}

TEST_F(DatabaseCommands, ClearCommandsCountWhatTheyDelete) {
    // Clearing an empty database succeeds and reports zeros.
    EXPECT_EQ(run(clear_all_sessions, "clear_all_sessions").value(),
              "Cleared 0 session metrics and 0 sessions from database");

    add_session("codex", "c1");
    add_session("codex", "c2");
    add_session("claude-code", "k1");
    // `c1` and `c2` each brought one row per table, hence 2 and 2. The rows of `k1` belong to
    // another provider and must survive in both tables.
    EXPECT_EQ(run(clear_provider_sessions, "clear_provider_sessions", {{"providerId", "codex"}}).value(),
              "Cleared 2 session metrics and 2 sessions for provider 'codex'");
    EXPECT_EQ(query("SELECT session_id FROM agent_sessions"), (std::vector<std::string>{"k1"}));
    EXPECT_EQ(query("SELECT session_id FROM session_metrics"), (std::vector<std::string>{"k1"}));
    // The provider's log gets the same sentence as the reply.
    EXPECT_EQ(log_messages("codex"),
              (std::vector<std::string>{"Cleared 2 session metrics and 2 sessions for provider 'codex'"}));

    EXPECT_EQ(run(clear_provider_sessions, "clear_provider_sessions", {{"providerId", "cursor"}}).value(),
              "Cleared 0 session metrics and 0 sessions for provider 'cursor'");
    EXPECT_EQ(run(clear_all_sessions, "clear_all_sessions").value(),
              "Cleared 1 session metrics and 1 sessions from database");
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_metrics"), (std::vector<std::string>{"0"}));
    // The exact list shows that clearing everything is logged under `system`, also when nothing
    // was deleted, and that clearing one provider is not.
    EXPECT_EQ(log_messages("system"),
              (std::vector<std::string>{"Cleared 0 session metrics and 0 sessions from database",
                                        "Cleared 1 session metrics and 1 sessions from database"}));

    // The id names a log: only the six are accepted.
    EXPECT_EQ(run(clear_provider_sessions, "clear_provider_sessions", {{"providerId", "../system"}}).error(),
              "Unsupported provider: ../system");
}

TEST_F(DatabaseCommands, AFailedClearLeavesEveryRowInPlace) {
    add_session("codex", "c1");
    // Makes the deletion of a session fail while the deletion of metrics still works. The trigger
    // fires for each row, so the session added above is needed for it to fire at all.
    execute(
        "CREATE TRIGGER keep_sessions BEFORE DELETE ON agent_sessions BEGIN SELECT RAISE(ABORT, 'kept'); END");
    const auto refused = run(clear_provider_sessions, "clear_provider_sessions", {{"providerId", "codex"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("kept"), std::string::npos) << refused.error();
    // The metrics deleted before the failing step came back with the rollback.
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_metrics"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), (std::vector<std::string>{"1"}));
    // The trigger is still in place, so clearing everything fails at the same step and must also
    // bring the metrics back.
    EXPECT_FALSE(run(clear_all_sessions, "clear_all_sessions").has_value());
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_metrics"), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace tessaroke::commands
