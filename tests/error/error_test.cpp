/*
 * Checks how TessarokeError shows and keeps the errors it is built from. Three helpers provoke a
 * real failure in the JSON parser, SQLite and the filesystem and return the caught exception, so
 * expectations follow each library's own text and codes. The first test runs a table of factories
 * and compares the text reached by four routes; the second looks inside the content variant for
 * the kept codes; the third covers moving.
 */
#include "error/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

namespace tessaroke::error {
namespace {

// The caught parse_error is sliced to its base class on return; the base holds both the message
// and the id, so both still read the same.
nlohmann::json::exception parse_failure() {
    try {
        const auto never = nlohmann::json::parse("{\"a\":");
        (void)never;
    } catch (const nlohmann::json::parse_error& e) {
        return e;
    }
    // Reached only when the text parsed after all; a logic_error passes the handler above and
    // fails the calling test.
    throw std::logic_error("the document should not parse");
}

// The exception is returned by value, so it outlives the in-memory database, which is closed while
// the stack unwinds.
SQLite::Exception sqlite_failure() {
    try {
        SQLite::Database db(":memory:");
        db.exec("SELECT * FROM no_such_table");
    } catch (const SQLite::Exception& e) {
        return e;
    }
    throw std::logic_error("the query should fail");
}

std::filesystem::filesystem_error filesystem_failure() {
    try {
        // This overload throws for a missing path; the one taking an error_code would only report
        // it.
        const auto never = std::filesystem::file_size("/nonexistent/tessaroke-error-test");
        (void)never;
    } catch (const std::filesystem::filesystem_error& e) {
        return e;
    }
    throw std::logic_error("the file should not exist");
}

TEST(TessarokeError, DisplaysPrefixAndCarriedMessage) {
    const auto json_error = parse_failure();
    const auto sqlite_error = sqlite_failure();
    const auto fs_error = filesystem_failure();
    const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);

    // Holds a factory rather than an error because TessarokeError cannot be copied, and filling a
    // vector from an initializer list copies its elements.
    struct Case {
        std::string name;
        std::function<TessarokeError()> make;
        ErrorKind kind;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"database", [&] { return TessarokeError::database(sqlite_error); }, ErrorKind::Database,
         std::string("Database error: ") + sqlite_error.what()},
        {"config", [] { return TessarokeError::config("bad key"); }, ErrorKind::Config,
         "Configuration error: bad key"},
        {"upload", [] { return TessarokeError::upload("queue full"); }, ErrorKind::Upload, "Upload error: queue full"},
        {"auth", [] { return TessarokeError::auth("no token"); }, ErrorKind::Auth, "Authentication error: no token"},
        {"validation", [] { return TessarokeError::validation("empty file"); }, ErrorKind::Validation,
         "Validation error: empty file"},
        {"io from error_code", [&] { return TessarokeError::io(enoent); }, ErrorKind::Io,
         "I/O error: " + enoent.message()},
        {"io from filesystem_error", [&] { return TessarokeError::io(fs_error); }, ErrorKind::Io,
         std::string("I/O error: ") + fs_error.what()},
        {"json", [&] { return TessarokeError::json(json_error); }, ErrorKind::Json,
         std::string("JSON error: ") + json_error.what()},
        {"http", [] { return TessarokeError::http(CURLE_COULDNT_RESOLVE_HOST); }, ErrorKind::Http,
         std::string("HTTP error: ") + curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)},
        {"http with error buffer",
         [] { return TessarokeError::http(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: x.invalid"); },
         ErrorKind::Http, "HTTP error: Could not resolve host: x.invalid"},
        {"lock poisoned", [] { return TessarokeError::lock_poisoned("state"); }, ErrorKind::LockPoisoned,
         "Lock poisoned: state"},
        {"other", [] { return TessarokeError::other("plain words"); }, ErrorKind::Other, "plain words"},
        {"empty validation", [] { return TessarokeError::validation(""); }, ErrorKind::Validation,
         "Validation error: "},
        {"empty other", [] { return TessarokeError::other(""); }, ErrorKind::Other, ""},
        {"other keeps a prefix-like text", [] { return TessarokeError::other("Validation error: x"); },
         ErrorKind::Other, "Validation error: x"},
    };
    for (const Case& c : cases) {
        const TessarokeError e = c.make();
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.message(), c.display) << c.name;
        EXPECT_EQ(e.to_string(), c.display) << c.name;
        EXPECT_EQ(fmt::format("{}", e), c.display) << c.name;
        // Prefix and detail must join into the whole text with nothing between them:
        // "Configuration error: " plus "bad key". The empty Other case forces that kind's prefix
        // to be empty.
        EXPECT_EQ(std::string(prefix(c.kind)) + e.detail(), c.display) << c.name;
    }
}

TEST(TessarokeError, WrappedErrorsKeepTheirCodes) {
    const auto sqlite_error = sqlite_failure();
    const auto db = TessarokeError::database(sqlite_error);
    // Confirms that the helper failed for the intended reason before its code is compared.
    EXPECT_NE(std::string(sqlite_error.what()).find("no such table"), std::string::npos);
    EXPECT_EQ(std::get<DatabaseError>(db.content()).code, sqlite_error.getErrorCode());

    // Passed as a plain std::exception, the binding's error is still recognised.
    const std::exception& as_base = sqlite_error;
    EXPECT_EQ(std::get<DatabaseError>(TessarokeError::database(as_base).content()).code,
              sqlite_error.getErrorCode());

    const auto fs_error = filesystem_failure();
    EXPECT_EQ(std::get<IoError>(TessarokeError::io(fs_error).content()).code, fs_error.code());

    // The id is read from the sliced copy; 101 is the library's number for a syntax error at an
    // unexpected token, here the end of input.
    EXPECT_EQ(std::get<JsonError>(TessarokeError::json(parse_failure()).content()).id, 101);
    EXPECT_EQ(std::get<HttpError>(TessarokeError::http(CURLE_OPERATION_TIMEDOUT).content()).code,
              CURLE_OPERATION_TIMEDOUT);
}

TEST(TessarokeError, MovesItsContent) {
    TessarokeError a = TessarokeError::config("moved text");
    TessarokeError b = std::move(a);
    EXPECT_EQ(b.message(), "Configuration error: moved text");
    // Checked at compile time: making the type copyable stops this file from building.
    static_assert(!std::is_copy_constructible_v<TessarokeError>);
}

}  // namespace
}  // namespace tessaroke::error
