#include "sqlite/transaction.h"

#include <utility>

namespace tessaroke::sqlite {

namespace {
// Savepoints of one name nest: RELEASE and ROLLBACK TO act on the innermost one, which is the
// one this object opened, since scopes end in reverse order.
constexpr const char* kSavepoint = "SAVEPOINT nested";
constexpr const char* kRelease = "RELEASE nested";
constexpr const char* kRollback = "ROLLBACK TO nested; RELEASE nested";
}  // namespace

Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
    if (connection.in_transaction()) {
        // One statement each: run as prepared statements, which a connection that keeps them
        // prepares only once.
        TRY(connection.execute(kSavepoint));
        return Transaction(connection, true);
    }
    TRY(connection.execute(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(connection, false);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), nested_(other.nested_) {}

Transaction::~Transaction() {
    // SQLite may already have ended the transaction itself (an interrupt, a full disk).
    if (connection_ != nullptr && connection_->in_transaction()) {
        (void)connection_->execute_batch(nested_ ? kRollback : "ROLLBACK");
    }
}

Result<void> Transaction::commit() {
    if (connection_ == nullptr) {
        return fail("The transaction is no longer open");
    }
    TRY(connection_->execute(nested_ ? kRelease : "COMMIT"));
    connection_ = nullptr;
    return {};
}

}  // namespace tessaroke::sqlite
