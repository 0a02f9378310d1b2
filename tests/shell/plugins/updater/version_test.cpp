/*
 * Checks how semantic versions are parsed and ordered: which of two is newer, which rank equal,
 * and which texts are refused with an error.
 */
#include <gtest/gtest.h>

#include "shell/plugins/updater/version.h"

namespace tessaroke::shell::plugins::updater {
namespace {

// Both texts must parse, and the first must rank strictly below the second.
struct OrderCase {
    const char* name;
    const char* lower;
    const char* higher;
};

TEST(Version, PrecedenceFollowsSemanticVersioning) {
    // Compared as text, 0.1.10 would come before 0.1.9. The last pair differs by one at the top of
    // the 64-bit unsigned range, where a double would round both to the same number.
    const OrderCase cases[] = {
        {"patch", "0.1.45", "0.1.46"},
        {"numbers, not text", "0.1.9", "0.1.10"},
        {"minor over patch", "0.1.99", "0.2.0"},
        {"major over minor", "0.99.0", "1.0.0"},
        {"pre-release before its release", "1.0.0-rc.1", "1.0.0"},
        {"numeric identifiers by value", "1.0.0-rc.2", "1.0.0-rc.10"},
        {"numbers before words", "1.0.0-1", "1.0.0-alpha"},
        {"longer list wins a tie", "1.0.0-alpha", "1.0.0-alpha.1"},
        {"words in byte order", "1.0.0-alpha", "1.0.0-beta"},
        {"huge numbers", "18446744073709551614.0.0", "18446744073709551615.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto low = parse_version(c.lower);
        const auto high = parse_version(c.higher);
        ASSERT_TRUE(low && high);
        // Both directions are tried, so a comparison that answers less whatever it is given fails.
        EXPECT_EQ(compare(*low, *high), std::strong_ordering::less);
        EXPECT_EQ(compare(*high, *low), std::strong_ordering::greater);
    }
}

TEST(Version, BuildMetadataTakesNoPartInTheOrder) {
    EXPECT_EQ(compare(*parse_version("0.1.45+linux"), *parse_version("0.1.45")), std::strong_ordering::equal);
}

TEST(Version, MalformedTextsAreErrors) {
    // The last text is one above the largest 64-bit unsigned number and must be an error, not wrap
    // round to 0.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                             "1.2.3-a..b", "1.2.x", " 1.2.3", "18446744073709551616.0.0"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_version(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "invalid semantic version: \"" + std::string(text) + "\"");
    }
}

}  // namespace
}  // namespace tessaroke::shell::plugins::updater
