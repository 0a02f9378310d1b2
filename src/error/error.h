#pragma once
// The back end's typed error: a closed set of kinds, each carrying a message text
// or the error of the facility underneath, shown with the kind's fixed prefix.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace SQLite {
class Exception;
}

namespace tessaroke::error {

enum class ErrorKind {
    Database,
    Config,
    Upload,
    Auth,
    Validation,
    Io,
    Json,
    Http,
    LockPoisoned,
    Other,
};

// The database binding's error as it showed itself, with SQLite's codes (-1 when
// the binding raised it without an SQLite code).
struct DatabaseError {
    std::string message;
    int code = -1;
    int extended_code = -1;
};

struct IoError {
    std::error_code code;
    std::string message;  // the wrapped error's own text (a system_error's what())
};

struct JsonError {
    int id = 0;
    std::string message;
};

struct HttpError {
    CURLcode code = CURLE_OK;
    std::string message;
};

class TessarokeError {
public:
    using Content = std::variant<std::string, DatabaseError, IoError, JsonError, HttpError>;

    static TessarokeError database(const SQLite::Exception& e);
    static TessarokeError database(const std::exception& e);
    static TessarokeError config(std::string message);
    static TessarokeError upload(std::string message);
    static TessarokeError auth(std::string message);
    static TessarokeError validation(std::string message);
    static TessarokeError io(std::error_code code);
    static TessarokeError io(const std::system_error& e);  // also std::filesystem::filesystem_error
    static TessarokeError json(const nlohmann::json::exception& e);
    // curl reports errors as codes; its text is curl_easy_strerror's, or the
    // transfer's error buffer when one was filled in.
    static TessarokeError http(CURLcode code, std::string_view error_buffer = {});
    static TessarokeError lock_poisoned(std::string message);
    static TessarokeError other(std::string message);

    TessarokeError(TessarokeError&&) noexcept = default;
    TessarokeError& operator=(TessarokeError&&) noexcept = default;
    TessarokeError(const TessarokeError&) = delete;
    TessarokeError& operator=(const TessarokeError&) = delete;
    ~TessarokeError() = default;

    ErrorKind kind() const { return kind_; }
    const Content& content() const { return content_; }
    // What the kind carries: the text, or the wrapped error's own message.
    const std::string& detail() const;
    // The display form: the kind's prefix followed by the detail.
    const std::string& message() const { return display_; }
    std::string to_string() const { return display_; }

private:
    TessarokeError(ErrorKind kind, Content content);

    ErrorKind kind_;
    Content content_;
    std::string display_;
};

// The display prefix of a kind ("Validation error: "; empty for Other).
std::string_view prefix(ErrorKind kind);

}  // namespace tessaroke::error

template <>
struct fmt::formatter<tessaroke::error::TessarokeError> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const tessaroke::error::TessarokeError& e, FormatContext& ctx) const {
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(e.message()), ctx);
    }
};
