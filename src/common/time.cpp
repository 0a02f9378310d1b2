/*
 * Converts between RFC 3339 text and instants counted in milliseconds or in system clock ticks.
 * Parsing folds the written offset into one UTC millisecond count, which to_rfc3339_millis passes
 * to the formatter to bring a time into the fixed form. The formatters that build their text by
 * hand share put_date_time, which handles four-digit years alone, so each makes sure of that range
 * before calling it. No state is kept between calls.
 */
#include "common/time.h"

#include <cctype>
#include <ctime>
#include <type_traits>

#include <date/date.h>
#include <fmt/format.h>

namespace tessaroke::common {
namespace {

using namespace std::chrono;

// Reads exactly count ASCII digits starting at `at`, with no sign or space allowed. On failure out
// may hold a partly built number, so callers use it only after true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// "YYYY-MM-DDTHH:MM:SS" of a UTC time in the years 0000 to 9999, as date::format("%FT%T")
// writes it, without the stream and locale that cost more than the conversion itself (the days
// to a civil date as in the date library's own civil_from_days).
std::size_t put_date_time(char* out, std::int64_t epoch_seconds) {
    // Rounds down rather than toward zero: -1 second gives day -1 and second 86399 of that day,
    // where plain division would give day 0 and a negative time of day.
    const std::int64_t days = epoch_seconds >= 0 ? epoch_seconds / 86400 : -((-epoch_seconds + 86399) / 86400);
    const std::int64_t seconds_of_day = epoch_seconds - days * 86400;
    // Moves day zero from 1970-01-01 to 0000-03-01. With years starting in March the leap day
    // comes last and does not shift the months before it.
    const std::int64_t z = days + 719468;
    // An era is 400 years, always 146097 days. Subtracting 146096 first makes the division round
    // down for the days before March of year 0: 0000-01-01 has z = -60 and falls in era -1.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    // Takes out the leap days so that the rest divides by 365. For 1970-01-01, z is 719468, the
    // era 4 and the day of era 135080, which gives year 369 of the era and day 306 of the
    // March-based year.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0. Day 306 gives month 10, which becomes January, day 1, and the
    // year goes up by one to 1970 because January and February belong to the next calendar year.
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    const auto put = [&](std::size_t at, std::int64_t value, std::size_t width) {
        // Fills from the right, so short values get leading zeros; value must not be negative, and
        // digits beyond width are dropped.
        for (std::size_t i = width; i-- > 0; value /= 10) {
            out[at + i] = static_cast<char>('0' + value % 10);
        }
    };
    put(0, year, 4);
    out[4] = '-';
    put(5, month, 2);
    out[7] = '-';
    put(8, day, 2);
    out[10] = 'T';
    put(11, seconds_of_day / 3600, 2);
    out[13] = ':';
    put(14, seconds_of_day / 60 % 60, 2);
    out[16] = ':';
    put(17, seconds_of_day % 60, 2);
    return 19;
}

}  // namespace

std::int64_t now_millis() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_rfc3339_millis(std::int64_t epoch_millis) {
    // Four-digit years are written here; the date library writes the others (a sign, more digits).
    constexpr std::int64_t kFirst = -62167219200000;  // 0000-01-01T00:00:00.000Z
    constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
    if (epoch_millis < kFirst || epoch_millis > kLast) {
        const date::sys_time<milliseconds> time{milliseconds(epoch_millis)};
        return date::format("%FT%TZ", time);
    }
    // The second is the floor, so that a time before 1970 keeps a fraction counted upwards.
    std::int64_t seconds = epoch_millis / 1000;
    std::int64_t fraction = epoch_millis % 1000;
    // For -1 the division leaves second 0 and remainder -1; the step turns them into -1 and 999,
    // printed as 1969-12-31T23:59:59.999Z.
    if (fraction < 0) {
        fraction += 1000;
        --seconds;
    }
    std::string text(24, '\0');
    put_date_time(text.data(), seconds);
    text[19] = '.';
    text[20] = static_cast<char>('0' + fraction / 100);
    text[21] = static_cast<char>('0' + fraction / 10 % 10);
    text[22] = static_cast<char>('0' + fraction % 10);
    text[23] = 'Z';
    return text;
}

// Checks the shape only: month 99 passes, so a match does not prove a real date.
bool has_rfc3339_millis_form(std::string_view text) {
    static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != kForm.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kForm.size(); ++i) {
        const bool fits = kForm[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kForm[i];
        if (!fits) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> to_rfc3339_millis(std::string_view text) {
    const auto millis = parse_rfc3339_millis(text);
    if (!millis) {
        return std::nullopt;
    }
    // Four-digit years only: the form has no room for more, nor for a sign.
    constexpr std::int64_t kFirst = -62167219200000;  // 0000-01-01T00:00:00.000Z
    constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
    // An offset can carry a four-digit year out of range: 0000-01-01T00:00:00+01:00 lies an hour
    // before kFirst.
    if (*millis < kFirst || *millis > kLast) {
        return std::nullopt;
    }
    return format_rfc3339_millis(*millis);
}

std::string format_rfc3339_nanos(system_clock::time_point time) {
    // The nanosecond type makes the date library print nine fraction digits, even for a whole
    // second.
    return date::format("%FT%T+00:00", date::floor<nanoseconds>(time));
}

std::string format_rfc3339_auto(system_clock::time_point time) {
    const auto nanos = date::floor<nanoseconds>(time);
    const auto seconds_part = date::floor<seconds>(nanos);
    const auto fraction = (nanos - seconds_part).count();
    // The clock's nanoseconds hold the years 1677 to 2262, all of them four digits long.
    static_assert(std::is_same_v<system_clock::duration, nanoseconds>);
    // The longest text takes 35 bytes: 19 for date and time, 10 for the point and nine digits, 6
    // for the offset.
    char text[40];
    std::size_t size = put_date_time(text, seconds_part.time_since_epoch().count());
    const auto put_fraction = [&](std::int64_t value, std::size_t width) {
        text[size++] = '.';
        for (std::size_t i = width; i-- > 0; value /= 10) {
            text[size + i] = static_cast<char>('0' + value % 10);
        }
        size += width;
    };
    // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 ns prints as .120,
    // and 120001000 ns as .120001.
    if (fraction % 1000000 == 0) {
        if (fraction != 0) {
            put_fraction(fraction / 1000000, 3);
        }
    } else if (fraction % 1000 == 0) {
        put_fraction(fraction / 1000, 6);
    } else {
        put_fraction(fraction, 9);
    }
    for (const char c : std::string_view("+00:00")) {
        text[size++] = c;
    }
    return std::string(text, size);
}

std::optional<std::string> format_rfc3339_auto_millis(std::int64_t epoch_millis) {
    // 0000-01-01T00:00:00 and 9999-12-31T23:59:59.999: the years four digits can write.
    constexpr std::int64_t kFirst = -62167219200000;
    constexpr std::int64_t kLast = 253402300799999;
    if (epoch_millis < kFirst || epoch_millis > kLast) {
        return std::nullopt;
    }
    // Rounds down as above: -1 gives second -1 and fraction 999, while -1000 gives -1 and 0. The
    // range check before it keeps the negation from overflowing.
    const std::int64_t seconds_part = epoch_millis >= 0 ? epoch_millis / 1000 : -((-epoch_millis + 999) / 1000);
    const std::int64_t fraction = epoch_millis - seconds_part * 1000;
    char text[32];
    std::size_t size = put_date_time(text, seconds_part);
    if (fraction != 0) {
        text[size++] = '.';
        text[size++] = static_cast<char>('0' + fraction / 100);
        text[size++] = static_cast<char>('0' + fraction / 10 % 10);
        text[size++] = static_cast<char>('0' + fraction % 10);
    }
    for (const char c : std::string_view("+00:00")) {
        text[size++] = c;
    }
    return std::string(text, size);
}

std::optional<std::chrono::system_clock::time_point> time_from_millis(std::int64_t epoch_millis) {
    using Clock = std::chrono::system_clock;
    constexpr auto lowest = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::min()).time_since_epoch();
    constexpr auto highest = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max()).time_since_epoch();
    const std::chrono::milliseconds millis(epoch_millis);
    // Converting to a finer clock tick multiplies and could overflow. The floor of the minimum may
    // lie below what the clock can hold, so that value is refused too; the floor of the maximum
    // always fits.
    if (millis <= lowest || millis > highest) {
        return std::nullopt;
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(millis));
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The length test must come before the first direct index; from there on every fixed position
    // up to 18 exists.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            // Digits past the ninth are consumed but not added, which keeps nanos below one second
            // however long the fraction is. Shorter ones are padded below, so .5 becomes
            // 500000000.
            if (count < 9) {
                nanos = nanos * 10 + (text[at] - '0');
            }
            ++count;
            ++at;
        }
        if (count == 0) {
            return std::nullopt;
        }
        for (std::size_t i = count; i < 9; ++i) {
            nanos *= 10;
        }
    }
    int offset_minutes = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The sign covers hours and minutes together: -01:30 is -90.
        offset_minutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Text left after the offset is refused. Second 60 is accepted for leap seconds and runs into
    // the next minute, so 23:59:60Z equals midnight of the next day.
    if (at != text.size() || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                   date::day(static_cast<unsigned>(day))};
    // Catches days the month lacks, such as 30 February, or 29 February outside a leap year.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    const auto days = date::sys_days(ymd).time_since_epoch();
    // Local time is UTC plus the offset, so the offset is subtracted: 1970-01-01T01:00:00.5+01:00
    // gives 500. Digits finer than a millisecond are cut, not rounded.
    const std::int64_t millis = duration_cast<milliseconds>(days).count() +
                                ((hour * 60 + minute - offset_minutes) * 60 + second) * std::int64_t{1000} +
                                nanos / 1000000;
    return millis;
}

std::string utc_date(system_clock::time_point time) {
    // Rounding down keeps a time before 1970 on its own day instead of moving it to the next.
    return date::format("%F", date::floor<date::days>(time));
}

}  // namespace tessaroke::common
