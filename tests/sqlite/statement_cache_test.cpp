/*
 * Checks a connection that keeps its prepared statements for reuse by SQL text. Each test opens
 * its own in-memory database with three rows, then prepares, drops and prepares statements again
 * to see what carries over. Dropping a statement gives it back to the connection, so the inner
 * scopes decide when a text is free for reuse.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sqlite/sqlite.h"

namespace tessaroke::sqlite {
namespace {

class StatementCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Connection::open(":memory:", OpenOptions{.cache_statements = true});
        ASSERT_TRUE(opened.has_value()) << opened.error();
        connection_.emplace(std::move(*opened));
        ASSERT_TRUE(connection().execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY); "
                                               "INSERT INTO t VALUES (1), (2), (3)"));
    }

    Connection& connection() { return *connection_; }

    // The ids the statement gives from where it stands.
    static std::string ids(Statement& statement) {
        // The ids are joined without a separator, so rows 2 and 3 give "23" and the tests keep to
        // single digits. An error ends the loop just as the last row does.
        std::string out;
        while (statement.step().value_or(false)) {
            out += std::to_string(statement.integer(0).value_or(-1));
        }
        return out;
    }

    // Optional because SetUp opens it, and so that a test can close it early with reset().
    std::optional<Connection> connection_;
};

TEST_F(StatementCacheTest, ATextIsPreparedOnceAndEachUseStartsAfresh) {
    constexpr const char* kSql = "SELECT id FROM t WHERE id >= ? ORDER BY id";
    sqlite3_stmt* first = nullptr;
    {
        auto statement = connection().prepare(kSql);
        ASSERT_TRUE(statement.has_value()) << statement.error();
        // Kept only to compare addresses: the same handle later means that the text was not
        // prepared again.
        first = statement->raw();
        ASSERT_TRUE(statement->bind(1, std::int64_t{2}));
        ASSERT_TRUE(statement->step().value_or(false));  // dropped halfway through its rows
    }
    {
        // Reset and unbound: the parameter left unbound is NULL, which no id is at least.
        auto unbound = connection().prepare(kSql);
        ASSERT_TRUE(unbound.has_value());
        EXPECT_EQ(unbound->raw(), first);
        EXPECT_EQ(ids(*unbound), "");
    }
    auto again = connection().prepare(kSql);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->raw(), first);
    ASSERT_TRUE(again->bind_all({std::int64_t{1}}));
    ASSERT_TRUE(again->step().value_or(false));  // in use from here on

    // The same text while it is in use: a statement of its own, both usable.
    auto nested = connection().prepare(kSql);
    ASSERT_TRUE(nested.has_value());
    // Sharing one handle would rebind and rewind the outer statement in the middle of its rows.
    EXPECT_NE(nested->raw(), again->raw());
    ASSERT_TRUE(nested->bind_all({std::int64_t{3}}));
    EXPECT_EQ(ids(*nested), "3");
    // The step above already took row 1, so 2 and 3 are left. The nested run did not move this
    // statement.
    EXPECT_EQ(ids(*again), "23");
}

TEST_F(StatementCacheTest, AFailedRunLeavesTheTextUsable) {
    constexpr const char* kInsert = "INSERT INTO t (id) VALUES (?)";
    // Failures and successes alternate on one text, so each run after a failure has to start from
    // a clean statement. The value of a success is the number of rows changed, here 1.
    EXPECT_EQ(connection().execute(kInsert, {std::int64_t{1}}).error(), "UNIQUE constraint failed: t.id");
    EXPECT_EQ(connection().execute(kInsert, {std::int64_t{4}}).value_or(-1), 1);
    EXPECT_FALSE(connection().execute(kInsert, {std::int64_t{4}}).has_value());
    EXPECT_EQ(connection().execute(kInsert, {std::int64_t{5}}).value_or(-1), 1);
    auto all = connection().prepare("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(all.has_value());
    // Three rows from SetUp, plus 4 and 5 once each: the refused inserts added nothing.
    EXPECT_EQ(ids(*all), "12345");
}

TEST_F(StatementCacheTest, AKeptStatementFollowsAChangedSchema) {
    constexpr const char* kSql = "SELECT * FROM t ORDER BY id";
    {
        auto before = connection().prepare(kSql);
        ASSERT_TRUE(before.has_value());
        EXPECT_EQ(before->column_count(), 1);
    }
    ASSERT_TRUE(connection().execute_batch("ALTER TABLE t ADD COLUMN name TEXT"));
    {
        auto after = connection().prepare(kSql);
        ASSERT_TRUE(after.has_value());
        // SQLite notices a changed schema when a kept statement is stepped and prepares it again
        // then, so the new column count is read after the step.
        ASSERT_TRUE(after->step().value_or(false));
        EXPECT_EQ(after->column_count(), 2);
    }

    ASSERT_TRUE(connection().execute_batch("DROP TABLE t"));
    // This text has not been used in this test, so it is prepared against the new schema and fails
    // at once.
    auto gone = connection().prepare("SELECT id FROM t");
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().starts_with("no such table: t")) << gone.error();
}

TEST_F(StatementCacheTest, ClosingWithKeptStatementsAndOneInUseLeavesNothingOpen) {
    // The leak check of the test run sees a connection left open by an unfinalized statement.
    ASSERT_TRUE(connection().execute("INSERT INTO t (id) VALUES (?)", {std::int64_t{9}}));
    // Left on a row on purpose, so it is still in use when its connection closes below.
    auto in_use = connection().prepare("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(in_use.has_value());
    ASSERT_TRUE(in_use->step().value_or(false));
    auto other = Connection::open(":memory:", OpenOptions{.cache_statements = true});
    ASSERT_TRUE(other.has_value());
    connection() = std::move(*other);  // the old connection closes here
    // Assigning an error destroys the statement held here. Its connection is already closed, so
    // this must work without it.
    in_use = fail("dropped after its connection");
    EXPECT_TRUE(connection().execute("CREATE TABLE u (id INTEGER)"));
    // Closes the second connection inside the test, with its own statements still kept.
    connection_.reset();
}

}  // namespace
}  // namespace tessaroke::sqlite
