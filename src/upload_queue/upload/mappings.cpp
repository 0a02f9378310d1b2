/*
 * Turns stored column values into the text, lists and JSON that request bodies carry. A missing
 * column passes through as std::nullopt, or as null from optional_json, so callers need no test of
 * their own. The functions share no state and can be called in any order. Text that does not parse
 * looks the same to a caller as a missing column.
 */
#include "upload_queue/upload/mappings.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/json.h"
#include "common/utf8.h"

namespace tessaroke::upload_queue::upload {
namespace {

// The calendar range the service's date type covers; outside it no date is formed.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t days) {
    // Counts from 0000-03-01, so the leap day ends the year. Day 0 becomes 719468: era 4,
    // day_of_era 135080, year_of_era 369, day_of_year 306 and mp 10, which give 1 January, and the
    // carry for January and February makes the year 1970.
    days += 719468;
    // Floors the division for negative days, so day_of_era stays within 0 to 146096 and its
    // unsigned cast loses nothing.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
    const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t mp = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    // C++ rounds towards zero: -1 / 1000 is 0 with a remainder, so it is lowered to -1, while
    // -1000 / 1000 is exact and stays -1.
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

std::string year_text(std::int64_t year) {
    if (year >= 0 && year <= 9999) {
        return fmt::format("{:04}", year);
    }
    // The sign is written apart because a width of 4 would count it: year -5 gives "-0005", not
    // "-005".
    return fmt::format("{}{:04}", year < 0 ? '-' : '+', std::llabs(year));
}

}  // namespace

std::optional<std::string> format_timestamp_millis(std::optional<std::int64_t> millis) {
    if (!millis) {
        return std::nullopt;
    }
    const std::int64_t seconds = floor_div(*millis, 1000);
    const std::int64_t milli_part = (*millis % 1000 + 1000) % 1000;  // no overflow at the extremes
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t second_of_day = seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    // 64-bit milliseconds reach far past this range. The result is then empty text, not
    // std::nullopt, which keeps it apart from a missing time.
    if (date.year < kMinYear || date.year > kMaxYear) {
        return std::string();
    }
    std::string text = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year_text(date.year), date.month, date.day,
                                   second_of_day / 3600, (second_of_day / 60) % 60, second_of_day % 60);
    if (milli_part != 0) {
        text += fmt::format(".{:03}", milli_part);
    }
    return text + "+00:00";
}

std::optional<std::vector<std::string>> split_comma_text(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::vector<std::string> pieces;
    std::string_view rest = *text;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        // Tested before trimming, so "a,, ,b" gives "a", "" and "b", and empty text gives an empty
        // list.
        if (!piece.empty()) {
            pieces.emplace_back(common::trim_unicode_space(piece));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return pieces;
}

std::optional<nlohmann::json> parse_json_text(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    auto value = common::parse_strict(*text);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

std::optional<std::vector<std::int64_t>> parse_integer_list_text(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    auto value = common::parse_strict(*text);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<std::int64_t> numbers;
    numbers.reserve(value->size());
    for (const auto& element : *value) {
        // is_number_integer is also true for unsigned values, and the parser stores non-negative
        // numbers as unsigned, so this branch takes the negative ones. One element that does not
        // fit, as in [1, 2.5], discards the whole list.
        if (element.is_number_integer() && !element.is_number_unsigned()) {
            numbers.push_back(element.get<std::int64_t>());
        } else if (element.is_number_unsigned() &&
                   element.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            numbers.push_back(static_cast<std::int64_t>(element.get<std::uint64_t>()));
        } else {
            return std::nullopt;
        }
    }
    return numbers;
}

nlohmann::json optional_json(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) {
        return nullptr;
    }
    return *value;
}

}  // namespace tessaroke::upload_queue::upload
