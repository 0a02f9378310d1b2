/*
 * Logs through log_provider_event into a temporary home and reads the resulting files back. The
 * tests go from the JSON layout of a line, through rotation by size and writers racing across a
 * rotation, to a file that is removed or replaced between two lines and to batches that hold lines
 * back. log_file gives the path of the cursor log or, with a suffix such as ".1", of a rotated
 * copy. Rotation is reached by stretching an empty file to about kRotateAboveBytes, so no
 * megabytes have to be logged.
 */
#include "logging/logging.h"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::logging {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::read_file;
using testing::write_file;

fs::path log_file(const TempHome& home, const std::string& suffix = "") {
    return home.logs() / ("cursor.log" + suffix);
}

// Levels are written as given, absent details become null, and object keys come out sorted: b is
// passed before a, but a is written first.
TEST(ProviderLog, WritesOneCompactLinePerCall) {
    TempHome home;
    ASSERT_TRUE(log_provider_event("cursor", "INFO", "Started"));
    ASSERT_TRUE(log_provider_event("cursor", "warn", "Lower-case level", nlohmann::json{{"b", 1}, {"a", {true, nullptr}}}));
    const std::string bytes = read_file(log_file(home));
    ASSERT_TRUE(bytes.ends_with('\n'));
    const auto lines = common::split_lines(bytes);
    ASSERT_EQ(lines.size(), 2u);
    const std::string expected[] = {
        R"({"timestamp":"T","level":"INFO","provider":"cursor","message":"Started","details":null})",
        R"({"timestamp":"T","level":"warn","provider":"cursor","message":"Lower-case level","details":{"a":[true,null],"b":1}})",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The timestamp: UTC, "+00:00", and 0, 3, 6 or 9 fractional digits.
        const std::string_view prefix = R"({"timestamp":")";
        ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
        // The search starts past the prefix, which holds quotes of its own, so it finds the one
        // closing the timestamp.
        const std::size_t end = lines[i].find('"', prefix.size());
        const std::string_view timestamp = lines[i].substr(prefix.size(), end - prefix.size());
        EXPECT_TRUE(common::parse_rfc3339_millis(timestamp)) << timestamp;
        EXPECT_TRUE(timestamp.ends_with("+00:00")) << timestamp;
        // The text without a fraction has 25 characters. A fraction adds its dot and its digits,
        // so .123 gives 29 - 25 = 4. A shorter text would wrap round to a huge number and match
        // none of the four values.
        const std::size_t digits = timestamp.size() - std::string_view("2025-01-02T03:04:05+00:00").size();
        EXPECT_TRUE(digits == 0 || digits == 4 || digits == 7 || digits == 10) << timestamp;
        EXPECT_EQ(std::string(prefix) + "T" + std::string(lines[i].substr(end)), expected[i]);
    }
}

// A refused name must leave no trace, not even the data folder. Each name gets a new home, so a
// folder made for one cannot be blamed on another.
TEST(ProviderLog, RefusesNamesThatAreNotPlainFileNames) {
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
        TempHome home;
        EXPECT_FALSE(log_provider_event(name, "INFO", "m"));
        EXPECT_FALSE(fs::exists(home.data()));
    }
}

// The rotated set after one write, each file named by what it held before.
struct Rotation {
    const char* name;
    std::uintmax_t current_size;
    std::vector<int> numbered_before;  // <name>.log.<i> present, holding "old <i>"
    std::vector<std::pair<int, std::string>> numbered_after;  // expected content of .<i>, "current" for the old current file
    bool rotated;
};

TEST(ProviderLog, RotatesOnlyPastTenMebibytesAndKeepsFive) {
    const Rotation cases[] = {
        {"exactly the limit stays", kRotateAboveBytes, {}, {}, false},
        {"one byte over moves to .1", kRotateAboveBytes + 1, {}, {{1, "current"}}, true},
        {"only .2 present", kRotateAboveBytes + 1, {2}, {{1, "current"}, {3, "old 2"}}, true},
        {"all five present: old .5 dropped", kRotateAboveBytes + 1, {1, 2, 3, 4, 5},
         {{1, "current"}, {2, "old 1"}, {3, "old 2"}, {4, "old 3"}, {5, "old 4"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        write_file(log_file(home), "");
        fs::resize_file(log_file(home), c.current_size);  // sparse: instant
        for (int i : c.numbered_before) {
            write_file(log_file(home, "." + std::to_string(i)), "old " + std::to_string(i));
        }

        ASSERT_TRUE(log_provider_event("cursor", "INFO", "after"));

        const std::string current = read_file(log_file(home));
        if (!c.rotated) {
            const std::string appended = current.substr(c.current_size);
            EXPECT_EQ(appended.find('\n'), appended.size() - 1);
            EXPECT_NE(appended.find("\"message\":\"after\""), std::string::npos);
            EXPECT_FALSE(fs::exists(log_file(home, ".1")));
            continue;
        }
        EXPECT_EQ(current.find('\n'), current.size() - 1) << "one new line only";
        EXPECT_NE(current.find("\"message\":\"after\""), std::string::npos);
        // Goes to 6 to show that the oldest copy is dropped and not moved on to .6.
        for (int i = 1; i <= 6; ++i) {
            const fs::path file = log_file(home, "." + std::to_string(i));
            auto expected = std::find_if(c.numbered_after.begin(), c.numbered_after.end(),
                                         [&](const auto& item) { return item.first == i; });
            // A number not listed must be absent, including the gap left at .2 when only .2 was
            // there and moved to .3.
            if (expected == c.numbered_after.end()) {
                EXPECT_FALSE(fs::exists(file)) << file;
            } else if (expected->second == "current") {
                // The old current file is all zero bytes, so it is recognised by its size, which
                // also shows that the new line did not go into it.
                EXPECT_EQ(fs::file_size(file), c.current_size);
            } else {
                EXPECT_EQ(read_file(file), expected->second);
            }
        }
    }
}

// Eight threads write 60 lines each, 480 per round, and every one must turn up whole in .1 or in
// the current file.
TEST(ProviderLog, ConcurrentWritersAcrossARotationLoseNoLine) {
    TempHome home;
    constexpr int kRounds = 10;
    constexpr int kThreads = 8;
    constexpr int kLines = 60;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Just under the limit: the size is crossed a few lines into the round, and all writers
        // then race to rotate. Exactly one rotation may happen.
        fs::remove(log_file(home, ".1"));
        write_file(log_file(home), "");
        // A line takes roughly 120 bytes, so about a dozen cross the limit. All 480 come to under
        // 60000 bytes, far too few to fill the new file and rotate again.
        fs::resize_file(log_file(home), kRotateAboveBytes - 1500);
        {
            // Leaving the block joins the threads, so the files are read only after the last
            // write.
            std::vector<std::jthread> writers;
            for (int t = 0; t < kThreads; ++t) {
                writers.emplace_back([t] {
                    for (int i = 0; i < kLines; ++i) {
                        // DEBUG: mirrored below the application log's filter, so the console stays quiet.
                        ASSERT_TRUE(log_provider_event("cursor", "DEBUG", fmt::format("t{}-{}", t, i)));
                    }
                });
            }
        }
        // Both counts are needed: a lost line and a doubled one would cancel out in lines, but not
        // in the set of distinct messages.
        std::set<std::string> seen;
        int lines = 0;
        for (const fs::path& file : {log_file(home, ".1"), log_file(home)}) {
            std::string bytes = read_file(file);
            bytes.erase(0, bytes.find_first_not_of('\0'));  // the sparse start
            for (std::string_view line : common::split_lines(bytes)) {
                auto parsed = common::parse_strict(line);
                ASSERT_TRUE(parsed) << "split line: " << line;
                seen.insert(parsed->at("message").get<std::string>());
                ++lines;
            }
        }
        // The .1 copy was removed at the start of the round, so a .2 can come only from a second
        // rotation within it.
        ASSERT_FALSE(fs::exists(log_file(home, ".2"))) << "rotated twice";
        ASSERT_EQ(lines, kThreads * kLines);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    }
}

// The log stays open between lines; whatever happened to the file in between, the next line
// goes to the file the path names then.
TEST(ProviderLog, NextLineGoesToWhatThePathNamesNow) {
    struct Case {
        std::string name;
        std::function<void(const TempHome&)> in_between;
        std::string kept_before;  // what the path holds of the earlier line, after the next
    };
    const std::vector<Case> cases{
        {"untouched", [](const TempHome&) {}, "first"},
        {"removed", [](const TempHome& home) { fs::remove(log_file(home)); }, ""},
        {"replaced", [](const TempHome& home) {
             // The new file is renamed over the log, so the path stays but leads to a different
             // file from the one still open.
             write_file(home.logs() / "other", "{}\n");
             fs::rename(home.logs() / "other", log_file(home));
         }, "{}"},
        {"folder removed", [](const TempHome& home) { fs::remove_all(home.logs()); }, ""},
        {"moved away", [](const TempHome& home) { fs::rename(log_file(home), log_file(home, ".old")); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        ASSERT_TRUE(log_provider_event("cursor", "DEBUG", "first"));
        c.in_between(home);
        ASSERT_TRUE(log_provider_event("cursor", "DEBUG", "second"));
        std::vector<std::string> messages;
        const std::string now = read_file(log_file(home));
        for (std::string_view line : common::split_lines(now)) {
            auto parsed = common::parse_strict(line);
            ASSERT_TRUE(parsed) << line;
            messages.push_back(parsed->is_object() && parsed->contains("message")
                                   ? parsed->at("message").get<std::string>() : std::string(line));
        }
        std::vector<std::string> expected;
        if (!c.kept_before.empty()) {
            expected.push_back(c.kept_before);
        }
        expected.push_back("second");
        EXPECT_EQ(messages, expected);
        // The moved file still holds just the first line: the second did not follow the open file
        // to its new name.
        if (c.name == "moved away") {
            const std::string old = read_file(log_file(home, ".old"));
            EXPECT_EQ(common::split_lines(old).size(), 1u);
        }
    }
}

// A batch holds its thread's lines until it ends, then writes each log's lines as they would
// have been written one by one, in the order logged, with one time; a batch within it adds to it.
TEST(ProviderLog, BatchedLinesAreWrittenAtTheEndAsLogged) {
    TempHome home;
    const auto lines_of = [&](const std::string& name) {
        const fs::path file = home.logs() / (name + ".log");
        std::vector<std::string> lines;
        if (fs::exists(file)) {
            const std::string bytes = read_file(file);
            for (std::string_view line : common::split_lines(bytes)) {
                lines.emplace_back(line);
            }
        }
        return lines;
    };
    ASSERT_TRUE(log_provider_event("cursor", "DEBUG", "before"));
    {
        const LineBatch batch;
        ASSERT_TRUE(log_provider_event("cursor", "DEBUG", "one"));
        ASSERT_TRUE(log_provider_event("database", "WARN", "two \"quoted\" \xff"));
        {
            const LineBatch inner;
            ASSERT_TRUE(log_provider_event("cursor", "INFO", "three", nlohmann::json{{"k", 1}}));
        }
        // The one line is "before", written ahead of the batch; the end of the inner batch wrote
        // nothing.
        EXPECT_EQ(lines_of("cursor").size(), 1u) << "held until the outer batch ends";
        EXPECT_TRUE(lines_of("database").empty());
        // The name is checked when the line is logged, not when the batch is written, so the
        // caller still learns of the refusal.
        EXPECT_FALSE(log_provider_event("../escape", "INFO", "refused at once"));
    }
    const auto cursor = lines_of("cursor");
    const auto database = lines_of("database");
    ASSERT_EQ(cursor.size(), 3u);
    ASSERT_EQ(database.size(), 1u);
    const auto time_of = [](std::string_view line) { return common::parse_strict(line)->at("timestamp").get<std::string>(); };
    // Index 0 is "before", which was written on its own, so the batch starts at 1. Its time must
    // recur in the other log too.
    const std::string time = time_of(cursor[1]);
    EXPECT_EQ(time_of(cursor[2]), time);
    EXPECT_EQ(time_of(database[0]), time);
    const auto expected = [&](std::string_view rest) { return R"({"timestamp":")" + time + "\"," + std::string(rest); };
    EXPECT_EQ(cursor[1], expected(R"("level":"DEBUG","provider":"cursor","message":"one","details":null})"));
    EXPECT_EQ(cursor[2], expected(R"("level":"INFO","provider":"cursor","message":"three","details":{"k":1}})"));
    // The byte \xff is not valid UTF-8 and is written as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(database[0], expected("\"level\":\"WARN\",\"provider\":\"database\",\"message\":\"two \\\"quoted\\\" \xEF\xBF\xBD\",\"details\":null}"));
}

}  // namespace
}  // namespace tessaroke::logging
