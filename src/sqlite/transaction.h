#pragma once
// A transaction as an object: begun by `begin`, made durable by `commit`, and rolled back when
// it leaves its scope uncommitted, so no failed step needs a rollback of its own. Begun inside
// an open transaction it is a savepoint: its commit keeps its work for the outer one to commit,
// and leaving it uncommitted undoes its own work only.

#include "result.h"
#include "sqlite/sqlite.h"

namespace tessaroke::sqlite {

class Transaction {
public:
    // DEFERRED takes its locks as statements need them; IMMEDIATE takes the write lock at once.
    // A nested one takes the locks of the transaction it is in.
    enum class Mode { deferred, immediate };

    static Result<Transaction> begin(Connection& connection, Mode mode = Mode::deferred);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Rolls back unless committed; an error of the rollback itself is dropped, so the caller
    // sees the failed step's error.
    ~Transaction();

    // A failed COMMIT leaves the transaction uncommitted: it is rolled back on leaving scope.
    Result<void> commit();

private:
    Transaction(Connection& connection, bool nested) : connection_(&connection), nested_(nested) {}

    Connection* connection_;  // null once committed or moved from
    bool nested_;
};

}  // namespace tessaroke::sqlite
