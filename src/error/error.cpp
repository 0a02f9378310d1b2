/*
 * Builds errors through named factories, one or two per kind, which pair the kind with a text or a
 * wrapped library error. The private constructor then joins prefix and detail into the display
 * text once, and the object keeps both forms.
 */
#include "error/error.h"

#include <type_traits>
#include <utility>

#include <SQLiteCpp/Exception.h>

namespace tessaroke::error {

// The switch has no default, so a compiler can warn when a new kind lacks a case. The final return
// covers values outside the enumerators.
std::string_view prefix(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Database: return "Database error: ";
        case ErrorKind::Config: return "Configuration error: ";
        case ErrorKind::Upload: return "Upload error: ";
        case ErrorKind::Auth: return "Authentication error: ";
        case ErrorKind::Validation: return "Validation error: ";
        case ErrorKind::Io: return "I/O error: ";
        case ErrorKind::Json: return "JSON error: ";
        case ErrorKind::Http: return "HTTP error: ";
        case ErrorKind::LockPoisoned: return "Lock poisoned: ";
        case ErrorKind::Other: return "";
    }
    return "";
}

// detail() reads content_, so the text can be built only after the members are initialised. For
// example, validation("bad id") displays as "Validation error: bad id".
TessarokeError::TessarokeError(ErrorKind kind, Content content) : kind_(kind), content_(std::move(content)) {
    const std::string_view p = prefix(kind_);
    const std::string& d = detail();
    display_.reserve(p.size() + d.size());
    display_.append(p).append(d);
}

const std::string& TessarokeError::detail() const {
    // The explicit return type keeps this a reference into content_; a deduced one would return a
    // copy that dies with the call. Any new struct in Content needs a message member.
    return std::visit(
        [](const auto& c) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::string>) {
                return c;
            } else {
                return c.message;
            }
        },
        content_);
}

TessarokeError TessarokeError::database(const SQLite::Exception& e) {
    return {ErrorKind::Database, DatabaseError{e.what(), e.getErrorCode(), e.getExtendedErrorCode()}};
}

TessarokeError TessarokeError::database(const std::exception& e) {
    // Recovers the SQLite codes when the exception was caught by its base type. The dereferenced
    // pointer selects the other overload, so this does not recurse.
    if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e)) return database(*sqlite);
    return {ErrorKind::Database, DatabaseError{e.what(), -1, -1}};
}

TessarokeError TessarokeError::config(std::string message) { return {ErrorKind::Config, std::move(message)}; }
TessarokeError TessarokeError::upload(std::string message) { return {ErrorKind::Upload, std::move(message)}; }
TessarokeError TessarokeError::auth(std::string message) { return {ErrorKind::Auth, std::move(message)}; }
TessarokeError TessarokeError::validation(std::string message) {
    return {ErrorKind::Validation, std::move(message)};
}

TessarokeError TessarokeError::io(std::error_code code) {
    std::string message = code.message();
    return {ErrorKind::Io, IoError{code, std::move(message)}};
}

TessarokeError TessarokeError::io(const std::system_error& e) {
    return {ErrorKind::Io, IoError{e.code(), e.what()}};
}

TessarokeError TessarokeError::json(const nlohmann::json::exception& e) {
    return {ErrorKind::Json, JsonError{e.id, e.what()}};
}

TessarokeError TessarokeError::http(CURLcode code, std::string_view error_buffer) {
    // Prefers the transfer's own text, which is usually more specific than the fixed one for the
    // code.
    std::string message = error_buffer.empty() ? std::string(curl_easy_strerror(code)) : std::string(error_buffer);
    return {ErrorKind::Http, HttpError{code, std::move(message)}};
}

TessarokeError TessarokeError::lock_poisoned(std::string message) {
    return {ErrorKind::LockPoisoned, std::move(message)};
}
// Its prefix is empty, so the display text equals the message.
TessarokeError TessarokeError::other(std::string message) { return {ErrorKind::Other, std::move(message)}; }

}  // namespace tessaroke::error
