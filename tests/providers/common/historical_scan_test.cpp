#include "providers/common/historical_scan.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::common::historical_scan {
namespace {

// A record whose first line is `size` bytes long, its line feed not counted.
std::string first_line_of_size(std::size_t size) {
    const std::string open = R"({"type":"session.start","pad":")";
    const std::string close = R"("})";
    return open + std::string(size - open.size() - close.size(), 'x') + close;
}

TEST(ReadFirstRecord, TakesTheFirstLineOnlyWhenItEndsWithinTheLimit) {
    constexpr std::size_t kLimit = 64 * 1024;
    const struct {
        const char* name;
        std::string content;
        bool read;
    } cases[] = {
        {"a short first line", "{\"type\":\"session.start\"}\n{\"type\":\"other\"}\n", true},
        {"a first line longer than the first read", first_line_of_size(10'000) + "\n{}\n", true},
        {"a first line whose feed is the last byte within the limit", first_line_of_size(kLimit - 1) + "\n", true},
        {"a first line one byte too long", first_line_of_size(kLimit) + "\n", false},
        {"a first line far beyond the limit", first_line_of_size(3 * kLimit) + "\n", false},
        {"a first line not yet ended", "{\"type\":\"session.start\"}", false},
        {"a long first line not yet ended", first_line_of_size(10'000), false},
        {"an empty file", "", false},
        {"a first line that is no JSON", "not json\n{\"type\":\"session.start\"}\n", false},
        {"an empty first line", "\n{\"type\":\"session.start\"}\n", false},
    };
    const testing::TempHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = home.root() / "log.jsonl";
        testing::write_file(path, c.content);
        const auto record = read_first_record(path, kLimit);
        ASSERT_EQ(record.has_value(), c.read);
        if (record) {
            EXPECT_EQ(text_at(*record, {"type"}), "session.start");
        }
    }
    EXPECT_FALSE(read_first_record(home.root() / "missing.jsonl", kLimit).has_value());
}

}  // namespace
}  // namespace tessaroke::providers::common::historical_scan
