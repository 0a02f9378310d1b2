#pragma once
// Results: a value or the error text that the caller shows or passes on.

#include <expected>
#include <string>
#include <utility>

namespace tessaroke {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace tessaroke

// Propagates the error of a Result-returning expression, otherwise yields its value.
// Works for any std::expected whose error converts into the caller's error type.
#define TRY(expr)                                                   \
    __extension__({                                                 \
        auto&& tessaroke_try_ = (expr);                             \
        if (!tessaroke_try_) {                                      \
            return std::unexpected(std::move(tessaroke_try_).error()); \
        }                                                           \
        std::move(tessaroke_try_).value();                          \
    })
