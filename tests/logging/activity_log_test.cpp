/*
 * Checks that add_activity_log appends each entry as a JSON line to a file named after the UTC
 * date it is given, and that get_activity_logs reads the entries back newest first. Neither
 * function takes a folder, so a test sets up its TempHome before calling them. The reading tests
 * write log files by hand to include damaged lines, and the last test covers the JSON entry reader
 * alone.
 */
#include "logging/activity_log.h"

#include <gtest/gtest.h>

#include <date/date.h>
#include <fmt/format.h>

#include <sstream>

#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::logging {
namespace {

namespace fs = std::filesystem;
using config::ActivityLogEntry;
using nlohmann::json;
using testing::TempHome;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Millisecond precision lets the parser accept fractions such as "59.999", needed for times just
// before midnight.
std::chrono::system_clock::time_point at(const char* text) {
    std::istringstream in(text);
    date::sys_time<std::chrono::milliseconds> time;
    in >> date::parse("%FT%TZ", time);
    return time;
}

// The fixed timestamp from 2000 differs from the dates passed to add_activity_log, which shows
// that the time of adding picks the file, not the entry.
ActivityLogEntry entry(std::string message, std::optional<json> details = std::nullopt) {
    return {"2000-01-01T00:00:00Z", "sync", "cursor", std::move(message), std::move(details)};
}

// Inserts the message unescaped, so a test can plant an invalid byte. No line break is added,
// leaving the line ending to the caller.
std::string line(const std::string& message) {
    return fmt::format(R"({{"timestamp":"t","type":"k","provider":"p","message":"{}","details":null}})", message);
}

std::vector<std::string> messages(std::optional<std::uint64_t> limit) {
    std::vector<std::string> out;
    auto entries = get_activity_logs(limit);
    EXPECT_TRUE(entries) << entries.error();
    for (const auto& e : *entries) {
        out.push_back(e.message);
    }
    return out;
}

TEST(ActivityLog, AddsOneLinePerEntryToTheFileOfTheUtcDateOfAdding) {
    TempHome home;
    // One millisecond before the next entry's time, yet in another day's file.
    ASSERT_TRUE(add_activity_log({"ts", "type", "codex", "first", std::nullopt}, at("2025-03-06T23:59:59.999Z")));
    ASSERT_TRUE(add_activity_log(entry("second", json{{"n", {{"deep", {1, "x"}}}}}), at("2025-03-07T00:00:00Z")));
    ASSERT_TRUE(add_activity_log(entry("third"), at("2025-03-07T12:00:00Z")));

    EXPECT_EQ(mode_of(home.logs()), 0700u);
    EXPECT_EQ(read_file(home.logs() / "2025-03-06.jsonl"),
              "{\"timestamp\":\"ts\",\"type\":\"type\",\"provider\":\"codex\",\"message\":\"first\",\"details\":null}\n");
    EXPECT_EQ(read_file(home.logs() / "2025-03-07.jsonl"),
              "{\"timestamp\":\"2000-01-01T00:00:00Z\",\"type\":\"sync\",\"provider\":\"cursor\",\"message\":\"second\","
              "\"details\":{\"n\":{\"deep\":[1,\"x\"]}}}\n"
              "{\"timestamp\":\"2000-01-01T00:00:00Z\",\"type\":\"sync\",\"provider\":\"cursor\",\"message\":\"third\","
              "\"details\":null}\n");

    auto read = get_activity_logs(std::nullopt);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 3u);
    // The order is reversed within a day as well: "third" was appended after "second" and is read
    // before it.
    EXPECT_EQ((*read)[0], entry("third"));
    EXPECT_EQ((*read)[1], entry("second", json{{"n", {{"deep", {1, "x"}}}}}));
    EXPECT_EQ((*read)[2].message, "first");
    EXPECT_FALSE((*read)[2].details);
}

TEST(ActivityLog, ReadsNewestFileFirstWithinTheLimit) {
    TempHome home;
    write_file(home.logs() / "2025-03-06.jsonl", line("06-a") + "\n" + line("06-b") + "\n");
    write_file(home.logs() / "2025-03-07.jsonl", line("07-a") + "\r\n" + "\n" + "not an entry\r\n" +
                                                      R"({"timestamp":"t","type":"k","provider":"p"})" + "\n" +
                                                      line("07-b"));  // CRLF, blank, bad, no message, no final feed
    // This file and the next are newer than the readable ones, so even a limit of 1 has to pass
    // over both to reach "07-b".
    write_file(home.logs() / "2025-03-08.jsonl", "garbage only\n");
    write_file(home.logs() / "2025-03-09.jsonl", line("bad \xff") + "\n");  // not UTF-8: whole file skipped
    for (const char* ignored : {"notes.txt", "2025-03-10.JSONL", "2025-03-10.jsonl.bak", ".jsonl", "app.log"}) {
        write_file(home.logs() / ignored, line("ignored") + "\n");
    }

    const std::vector<std::string> all{"07-b", "07-a", "06-b", "06-a"};
    EXPECT_EQ(messages(std::nullopt), all);
    EXPECT_EQ(messages(100), all);
    // Skipped lines don't use up the limit: three valid entries come back although 07 also holds
    // blank and unreadable lines, and the third is taken from the file before it.
    EXPECT_EQ(messages(3), (std::vector<std::string>{"07-b", "07-a", "06-b"}));
    EXPECT_EQ(messages(1), (std::vector<std::string>{"07-b"}));
    // Zero means no entries, unlike a missing limit, which means all of them.
    EXPECT_TRUE(messages(0).empty());
}

TEST(ActivityLog, MissingFolderReadsEmpty) {
    TempHome home;
    EXPECT_TRUE(messages(std::nullopt).empty());
    // Reading must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(home.logs()));
}

TEST(ActivityLog, EntryArgumentReader) {
    auto read = [](const char* text) { return config::activity_log_entry_from_json(json::parse(text)); };
    // An unknown key is ignored, and null details read the same as absent ones.
    EXPECT_EQ(*read(R"({"timestamp":"t","type":"k","provider":"p","message":"m","details":null,"x":1})"),
              (ActivityLogEntry{"t", "k", "p", "m", std::nullopt}));
    EXPECT_EQ(read(R"({"timestamp":"t","type":"k","provider":"p"})").error(), "missing field `message`");
    EXPECT_FALSE(read(R"({"timestamp":"t","type":"k","provider":"p","message":3})"));
    EXPECT_FALSE(read(R"("text")"));
}

}  // namespace
}  // namespace tessaroke::logging
