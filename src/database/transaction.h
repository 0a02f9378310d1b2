#pragma once
// Shared by the operations that run in one transaction.

#include <string>
#include <utility>

#include "sqlite/sqlite.h"

namespace tessaroke::database::detail {

// Undoes an open transaction after a failed step; the step's error is what the caller sees
// (an error of the rollback itself is dropped).
inline std::unexpected<std::string> roll_back(sqlite::Connection& connection, std::string error) {
    if (connection.in_transaction()) {
        (void)connection.execute_batch("ROLLBACK");
    }
    return std::unexpected(std::move(error));
}

}  // namespace tessaroke::database::detail
