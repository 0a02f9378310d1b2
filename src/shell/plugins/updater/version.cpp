/*
 * Parses version text by cutting pieces off its right end: build metadata first, then the
 * pre-release list, then the three numbers, so a '-' inside build metadata is never taken for the
 * start of a pre-release. The comparison works on parsed versions and relies on what parsing has
 * checked, above all that numeric identifiers have no leading zeros.
 */
#include "shell/plugins/updater/version.h"

#include <charconv>

#include <fmt/format.h>

namespace tessaroke::shell::plugins::updater {
namespace {

bool is_number(std::string_view id) { return !id.empty() && id.find_first_not_of("0123456789") == id.npos; }

bool valid_identifier(std::string_view id) {
    return !id.empty() &&
           id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == id.npos;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2" and the callers' checks refuse it; empty
// text gives one empty piece.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == text.npos ? text.npos : dot - start));
        if (dot == text.npos) return parts;
        start = dot + 1;
    }
}

// Fails on an empty part, a leading zero or a value beyond 64 bits: "0" passes, "01" does not, and
// from_chars reports 18446744073709551616 as out of range.
bool parse_number(std::string_view part, std::uint64_t& out) {
    if (!is_number(part) || (part.size() > 1 && part.front() == '0')) return false;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    const auto invalid = [&] { return fail(fmt::format("invalid semantic version: \"{}\"", text)); };
    std::string_view rest = text;
    if (const auto plus = rest.find('+'); plus != rest.npos) {
        for (std::string_view id : split_dots(rest.substr(plus + 1))) {
            if (!valid_identifier(id)) return invalid();
        }
        rest = rest.substr(0, plus);
    }
    Version version;
    if (const auto dash = rest.find('-'); dash != rest.npos) {
        for (std::string_view id : split_dots(rest.substr(dash + 1))) {
            if (!valid_identifier(id) || (is_number(id) && id.size() > 1 && id.front() == '0')) return invalid();
            version.prerelease.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split_dots(rest);
    if (core.size() != 3 || !parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
        !parse_number(core[2], version.patch)) {
        return invalid();
    }
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // false orders before true, so the side with the empty list, the release, is the greater;
        // two releases are equal.
        return a.prerelease.empty() <=> b.prerelease.empty();
    }
    for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
        const std::string& x = a.prerelease[i];
        const std::string& y = b.prerelease[i];
        const bool xn = is_number(x), yn = is_number(y);
        // For rc.2 against rc.10, "rc" ties, then the lengths 1 and 2 settle it before a digit is
        // compared.
        if (xn && yn) {
            // Without leading zeros, a longer number is the greater one.
            if (auto c = std::make_pair(x.size(), std::string_view(x)) <=> std::make_pair(y.size(), std::string_view(y));
                c != 0)
                return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace tessaroke::shell::plugins::updater
