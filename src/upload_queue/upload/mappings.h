#pragma once
// Stored column values as the JSON values of requests to the remote service; shared by the
// session upload and the metrics upload.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaroke::upload_queue::upload {

// Epoch milliseconds as RFC 3339 UTC with "+00:00": ".mmm" only when the milliseconds are not
// zero (floored, so -1 is 23:59:59.999 of the day before); years outside 0 to 9999 signed with
// at least four digits; the empty text when no calendar date fits.
std::optional<std::string> format_timestamp_millis(std::optional<std::int64_t> millis);
// Cut at every ","; pieces empty before trimming are dropped, the others trimmed of Unicode
// white space and kept, even when that leaves them empty.
std::optional<std::vector<std::string>> split_comma_text(const std::optional<std::string>& text);
// One JSON document, or absent when the text does not parse. Objects come out sorted by name.
std::optional<nlohmann::json> parse_json_text(const std::optional<std::string>& text);
// A JSON array of integers that fit 64 bits; anything else is absent.
std::optional<std::vector<std::int64_t>> parse_integer_list_text(const std::optional<std::string>& text);

// An optional value as JSON: absent is null; a double that is not finite is null.
nlohmann::json optional_json(const std::optional<double>& value);

}  // namespace tessaroke::upload_queue::upload
