#include "sqlite/transaction.h"

#include <utility>

namespace tessaroke::sqlite {

Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
    TRY(connection.execute_batch(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    // SQLite may already have ended the transaction itself (an interrupt, a full disk).
    if (connection_ != nullptr && connection_->in_transaction()) {
        (void)connection_->execute_batch("ROLLBACK");
    }
}

Result<void> Transaction::commit() {
    if (connection_ == nullptr) {
        return fail("The transaction is no longer open");
    }
    TRY(connection_->execute_batch("COMMIT"));
    connection_ = nullptr;
    return {};
}

}  // namespace tessaroke::sqlite
