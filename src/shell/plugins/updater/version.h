#pragma once
// Semantic versions as releases name them, ordered by semantic-versioning precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tessaroke::shell::plugins::updater {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers after '-'
    // Build metadata after '+' is accepted and takes no part in the order.
};

// "MAJOR.MINOR.PATCH[-pre][+build]"; anything else, leading zeros included, is an error.
Result<Version> parse_version(std::string_view text);

// Precedence: numbers first; a pre-release sorts before its release; identifiers compare
// numerically when both are numbers, numbers before words, and a longer list wins a tie.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace tessaroke::shell::plugins::updater
