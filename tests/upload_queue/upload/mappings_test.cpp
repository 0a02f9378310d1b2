/*
 * Tests the helpers that turn stored values into upload fields, and the HTTP and retry rules
 * around an upload. The mapping tests separate a missing value from an empty or malformed one,
 * since these give different results. The HTTP tests cover which server addresses may receive the
 * key, how failure text is bounded and how values are encoded. The retry tests show that the class
 * of an error follows from its status and its flag, and that the delay follows from the item's
 * retry count.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "upload_queue/upload/http.h"
#include "upload_queue/upload/mappings.h"
#include "upload_queue/upload/retry.h"

namespace tessaroke::upload_queue::upload {
namespace {

using nlohmann::json;

// Negative values round down to the earlier second: -1 becomes second 59 with .999, not a negative
// fraction. The fraction is left out when it is zero. Years outside 0000 to 9999 carry a sign, and
// values too large for a date give an empty string, while a missing value stays missing.
TEST(Mappings, TimestampMillis) {
    const struct {
        std::optional<std::int64_t> millis;
        std::optional<std::string> text;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {0, "1970-01-01T00:00:00+00:00"},
        {1500, "1970-01-01T00:00:01.500+00:00"},
        {-1, "1969-12-31T23:59:59.999+00:00"},
        {1700000000123, "2023-11-14T22:13:20.123+00:00"},
        {951782400000, "2000-02-29T00:00:00+00:00"},
        {-62135596801000, "0000-12-31T23:59:59+00:00"},
        {-62167219201000, "-0001-12-31T23:59:59+00:00"},
        {253402300800000, "+10000-01-01T00:00:00+00:00"},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_timestamp_millis(c.millis), c.text) << c.millis.value_or(0);
    }
}

// Empty pieces are dropped before trimming, not after. In the last case the piece made of a space
// and U+2003 is not empty, so it is kept and trimmed to an empty string, while the gap between two
// commas vanishes.
TEST(Mappings, SplitCommaText) {
    using List = std::vector<std::string>;
    EXPECT_EQ(split_comma_text(std::nullopt), std::nullopt);
    EXPECT_EQ(split_comma_text(""), List{});
    EXPECT_EQ(split_comma_text(","), List{});
    EXPECT_EQ(split_comma_text(" a ,,b, \xe2\x80\x83,c,"), (List{"a", "b", "", "c"}));
}

// The whole text must be one JSON value: surrounding spaces are accepted, but a second value makes
// the result empty. Object keys come out sorted at both levels, whatever their order in the text.
TEST(Mappings, ParseJsonText) {
    EXPECT_EQ(parse_json_text(std::nullopt), std::nullopt);
    EXPECT_EQ(parse_json_text("not json"), std::nullopt);
    EXPECT_EQ(parse_json_text("{\"a\":1} {}"), std::nullopt);
    const auto value = parse_json_text(" {\"b\":1,\"a\":{\"d\":2,\"c\":3}} ");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->dump(), R"({"a":{"c":3,"d":2},"b":1})");
}

// Elements must be written as integers that fit in 64 signed bits. 1e3 is refused although its
// value is whole, and 9223372036854775808 is one above the maximum. An empty array is a valid
// empty list, distinct from a failed parse.
TEST(Mappings, ParseIntegerListText) {
    using List = std::vector<std::int64_t>;
    EXPECT_EQ(parse_integer_list_text("[3, -1, 9223372036854775807]"), (List{3, -1, 9223372036854775807}));
    EXPECT_EQ(parse_integer_list_text("[]"), List{});
    for (const char* text : {"[1.5]", "[1e3]", "1,2", "{}", "[\"1\"]", "[[1]]", "[9223372036854775808]", "x"}) {
        EXPECT_EQ(parse_integer_list_text(text), std::nullopt) << text;
    }
    EXPECT_EQ(parse_integer_list_text(std::nullopt), std::nullopt);
}

// JSON has no form for infinity or NaN, so both map to null, just like a missing value.
TEST(Mappings, NonFiniteDoublesAreNull) {
    EXPECT_EQ(optional_json(std::numeric_limits<double>::infinity()), json(nullptr));
    EXPECT_EQ(optional_json(std::nan("")), json(nullptr));
    EXPECT_EQ(optional_json(std::nullopt), json(nullptr));
    EXPECT_EQ(optional_json(2.5), json(2.5));
}

TEST(Http, ServerUrlMustKeepTheKeyOffPlainNetworks) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://app.example.com", true},
        {"HTTPS://app.example.com/base", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.9.9.9", true},
        {"http://localhost:3000/api", true},
        {"http://[::1]:3000", true},
        {"http://app.example.com", false},
        {"http://10.0.0.1", false},
        {"http://127.0.0.1.example.com", false},
        {"http://localhost.example.com", false},
        {"ftp://127.0.0.1", false},
        {"file:///etc/passwd", false},
        {"app.example.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto checked = http::check_server_url(c.url);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
    }
    // The message repeats just the scheme and host, leaving out the user, password, path and
    // query, so credentials in the URL do not reach the error text.
    const auto refused = http::check_server_url("http://user:pw@app.example.com/x?y=1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "Refusing to send the API key to http://app.example.com: the server URL must use https (plain http only "
              "to a loopback address)");
}

TEST(Http, StatusTextAndBoundedBodies) {
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(http::reason_body({500, "", false}), "Unknown error");
    EXPECT_EQ(http::reason_body({500, "short", true}), "short");
    // A long body is cut before a character that would straddle the limit.
    const std::string body = std::string(http::kMaxReasonBodyBytes - 1, 'a') + "\xc3\xa9" + std::string(5000, 'b');
    // The two-byte character starts on the last byte that fits, so keeping it whole would exceed
    // the limit by one. The kept text is therefore one byte shorter than the limit, and the marker
    // is added after it.
    const std::string cut = http::reason_body({500, body, true});
    EXPECT_EQ(cut, std::string(http::kMaxReasonBodyBytes - 1, 'a') + "... (truncated)");
}

// Encoding works byte by byte with uppercase hex digits, so the two UTF-8 bytes of é give %C3%A9.
// The slash is encoded too, which keeps a value within a single path segment.
TEST(Http, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(http::percent_encode("abc-XYZ_0.9~"), "abc-XYZ_0.9~");
    EXPECT_EQ(http::percent_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

// Client errors 400, 401, 403 and 404 are final, as is an error without a status whose flag is
// set. 5xx is a server error; 409, 429 and a plain local failure fall into Other.
TEST(Retry, ClassifiedByStatusNeverByBodyWords) {
    using retry::ErrorClass;
    const struct {
        UploadError error;
        ErrorClass expected;
    } cases[] = {
        {UploadError("Hash check failed with status 400 Bad Request: x", 400, false), ErrorClass::NoRetry},
        {UploadError("u", 401, false), ErrorClass::NoRetry},
        {UploadError("u", 403, false), ErrorClass::NoRetry},
        {UploadError("u", 404, false), ErrorClass::NoRetry},
        {UploadError("refused", std::nullopt, true), ErrorClass::NoRetry},
        {UploadError("u", 500, false), ErrorClass::ServerError},
        {UploadError("u", 503, false), ErrorClass::ServerError},
        {UploadError("u", 409, false), ErrorClass::Other},
        {UploadError("u", 429, false), ErrorClass::Other},
        // Words in a body or an OS message decide nothing.
        {UploadError("Upload v2 failed with status 502 Bad Gateway: Unauthorized Not Found", 502, false),
         ErrorClass::ServerError},
        {UploadError("Upload v2 failed with status 409 Conflict: status 400 Bad Request", 409, false), ErrorClass::Other},
        {UploadError("Failed to read file: No such file or directory (Not Found, invalid input)"), ErrorClass::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry::classify_error(c.error), c.expected) << c.error.message;
    }
}

// A retry count of 1 gives 4 seconds and 2 gives 8. schedule_retry takes the count already stored
// in the item, and the clock readings before and after the call bracket the time it sets.
TEST(Retry, DelayDoublesFromFourSeconds) {
    EXPECT_EQ(retry::retry_delay(1), std::chrono::seconds(4));
    EXPECT_EQ(retry::retry_delay(2), std::chrono::seconds(8));
    types::UploadItem item;
    item.retry_count = 1;
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(retry::schedule_retry(item), std::chrono::seconds(4));
    ASSERT_TRUE(item.next_retry_at.has_value());
    EXPECT_GE(*item.next_retry_at, before + std::chrono::seconds(4));
    EXPECT_LE(*item.next_retry_at, std::chrono::system_clock::now() + std::chrono::seconds(4));
}

}  // namespace
}  // namespace tessaroke::upload_queue::upload
