/*
 * Checks that a transaction object ties a SQLite transaction to a scope: commit keeps the work,
 * and leaving the scope without a commit undoes it. Each test has its own in-memory database. The
 * inner blocks matter, because the rollback happens when the object is destroyed at their end, and
 * the checks on rows and on the connection's state come after that.
 */
#include "sqlite/transaction.h"

#include <gtest/gtest.h>

namespace tessaroke::sqlite {
namespace {

class TransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Connection::open(":memory:");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        connection_.emplace(std::move(*opened));
        // A deferred foreign key is checked only at COMMIT, which is how a commit is made to fail.
        ASSERT_TRUE(connection().execute_batch(
            "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE child (id INTEGER PRIMARY KEY, "
            "parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
    }

    Connection& connection() { return *connection_; }

    // A table name cannot be bound as a parameter, so it is joined into the text. A count that
    // cannot be read gives -1, which matches no expected number.
    std::int64_t rows(const char* table) {
        auto statement = connection().prepare(std::string("SELECT count(*) FROM ") + table);
        EXPECT_TRUE(statement.has_value());
        EXPECT_TRUE(statement->step().value_or(false));
        return statement->integer(0).value_or(-1);
    }

    std::optional<Connection> connection_;
};

TEST_F(TransactionTest, LeavingScopeUncommittedRollsBack) {
    // The second pass inserts id 1 again, which would break the primary key if the first pass had
    // left its row behind.
    for (const auto mode : {Transaction::Mode::deferred, Transaction::Mode::immediate}) {
        {
            auto transaction = Transaction::begin(connection(), mode);
            ASSERT_TRUE(transaction.has_value()) << transaction.error();
            ASSERT_TRUE(connection().execute("INSERT INTO parent (id) VALUES (1)").has_value());
            EXPECT_TRUE(connection().in_transaction());
        }
        EXPECT_FALSE(connection().in_transaction());
        EXPECT_EQ(rows("parent"), 0);
    }
}

TEST_F(TransactionTest, CommitKeepsTheRowsAndEndsTheTransaction) {
    {
        auto transaction = Transaction::begin(connection());
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(connection().execute("INSERT INTO parent (id) VALUES (1)").has_value());
        ASSERT_TRUE(transaction->commit().has_value());
        EXPECT_FALSE(connection().in_transaction());
        // Work after the commit belongs to no transaction, so leaving scope must not undo it.
        ASSERT_TRUE(connection().execute("INSERT INTO parent (id) VALUES (2)").has_value());
        // A second commit is reported as an error, not ignored.
        EXPECT_EQ(transaction->commit().error(), "The transaction is no longer open");
    }
    EXPECT_EQ(rows("parent"), 2);
}

TEST_F(TransactionTest, FailedCommitSurfacesItsErrorAndRollsBackOnLeavingScope) {
    {
        auto transaction = Transaction::begin(connection());
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(connection().execute("INSERT INTO parent (id) VALUES (1)").has_value());
        // No parent has id 99, yet the insert succeeds, because the deferred key is looked at only
        // on commit.
        ASSERT_TRUE(connection().execute("INSERT INTO child (id, parent_id) VALUES (1, 99)").has_value());
        // This needs foreign keys to be enforced on the connection, which SQLite does not do
        // unless told to.
        const auto committed = transaction->commit();
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(committed.error(), "FOREIGN KEY constraint failed");
        // SQLite keeps the transaction open when a deferred key fails the COMMIT, so there is
        // still something for the scope's end to roll back.
        EXPECT_TRUE(connection().in_transaction());
    }
    EXPECT_FALSE(connection().in_transaction());
    // The parent row was valid by itself, but it goes too: the transaction is undone as a whole.
    EXPECT_EQ(rows("parent"), 0);
    EXPECT_EQ(rows("child"), 0);
}

TEST_F(TransactionTest, BeginInsideAnOpenTransactionNestsAndUndoesOnlyItsOwnWork) {
    struct Case {
        const char* name;
        bool commit_inner;
        bool commit_outer;
        std::int64_t parents;  // rows left: 1 from the outer transaction, 2 from the inner one
    };
    // With the inner one uncommitted, row 2 is undone and row 1 stays, which leaves 1. With the
    // outer one uncommitted, the inner commit does not save row 2, which leaves 0.
    for (const Case& c : {Case{"both commit", true, true, 2}, Case{"inner left uncommitted", false, true, 1},
                          Case{"outer left uncommitted", true, false, 0}}) {
        SCOPED_TRACE(c.name);
        // The first case leaves ids 1 and 2 behind, and the next one inserts them again.
        ASSERT_TRUE(connection().execute_batch("DELETE FROM parent").has_value());
        {
            auto outer = Transaction::begin(connection(), Transaction::Mode::immediate);
            ASSERT_TRUE(outer.has_value()) << outer.error();
            ASSERT_TRUE(connection().execute("INSERT INTO parent (id) VALUES (1)").has_value());
            {
                // SQLite refuses a BEGIN inside an open transaction, so this must succeed by other
                // means, even when immediate mode is asked for.
                auto inner = Transaction::begin(connection(), Transaction::Mode::immediate);
                ASSERT_TRUE(inner.has_value()) << inner.error();
                ASSERT_TRUE(connection().execute("INSERT INTO parent (id) VALUES (2)").has_value());
                if (c.commit_inner) {
                    ASSERT_TRUE(inner->commit().has_value());
                }
            }
            // Whatever the inner one did, the outer one is still open.
            EXPECT_TRUE(connection().in_transaction());
            if (c.commit_outer) {
                ASSERT_TRUE(outer->commit().has_value());
            }
        }
        EXPECT_FALSE(connection().in_transaction());
        EXPECT_EQ(rows("parent"), c.parents);
    }
}

TEST_F(TransactionTest, AMovedTransactionRollsBackOnceFromItsNewOwner) {
    // Declared outside the block so that it outlives the object it is moved from.
    std::optional<Transaction> kept;
    {
        auto transaction = Transaction::begin(connection());
        ASSERT_TRUE(transaction.has_value());
        kept.emplace(std::move(*transaction));
    }
    // The moved-from object left scope without touching the transaction.
    EXPECT_TRUE(connection().in_transaction());
    ASSERT_TRUE(connection().execute("INSERT INTO parent (id) VALUES (1)").has_value());
    // Destroying the new owner does the rollback, and it takes the row inserted after the move
    // with it.
    kept.reset();
    EXPECT_FALSE(connection().in_transaction());
    EXPECT_EQ(rows("parent"), 0);
}

}  // namespace
}  // namespace tessaroke::sqlite
