/*
 * Writes small log files into a temporary home and checks the entries read_provider_logs returns
 * for them. The first test runs a table: each case writes one file, reads it back under the same
 * log name, and hands the result to expect_entries, which compares field by field. The other tests
 * cover order and count limit, then names and files that cannot be read. A TempHome is set up
 * before each read, because the reader is given only a log name and finds the folder through the
 * home.
 */
#include "logging/log_reader.h"

#include <gtest/gtest.h>

#include "common/time.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::logging {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempHome;
using testing::write_file;

constexpr const char* kNow = "(now)";

// The entry a line should become; timestamp kNow stands for "the time of reading".
struct Expected {
    std::string timestamp;
    std::string level;
    std::string provider;
    std::string message;
    // Empty when the entry must have none. A line in the provider log's own JSON form gives just
    // its details member here, while codex and opencode records keep the whole parsed line.
    std::optional<json> details;
};

// An ASSERT leaves only this helper, so after a mismatch in one case the caller still goes on to
// the next.
void expect_entries(const std::vector<LogEntry>& actual, const std::vector<Expected>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        if (expected[i].timestamp == kNow) {
            // The moment of reading is not known in advance, so the text must parse, lie less than
            // 60000 ms (one minute) from now on either side, and be written in UTC.
            const auto millis = common::parse_rfc3339_millis(actual[i].timestamp);
            ASSERT_TRUE(millis) << actual[i].timestamp;
            EXPECT_LT(std::abs(*millis - common::now_millis()), 60000);
            EXPECT_TRUE(actual[i].timestamp.ends_with("+00:00")) << actual[i].timestamp;
        } else {
            EXPECT_EQ(actual[i].timestamp, expected[i].timestamp);
        }
        EXPECT_EQ(actual[i].level, expected[i].level);
        EXPECT_EQ(actual[i].provider, expected[i].provider);
        EXPECT_EQ(actual[i].message, expected[i].message);
        EXPECT_EQ(actual[i].details, expected[i].details);
    }
}

std::optional<json> whole(const char* line) { return json::parse(line); }

// Contents are in file order and expectations in reverse, since the last line is the newest. A
// line that yields nothing is simply absent from the expected list: of the four lines in the first
// case, the plain text and the object with a numeric level vanish, leaving two entries.
TEST(ProviderLogReader, ConvertsEachKindOfLine) {
    const char* own = R"({"timestamp":"t1","level":"ERROR","provider":"x","message":"m","details":{"k":[1]},"extra":1})";
    const char* own_without_details = R"({"timestamp":"t2","level":"INFO","provider":"x","message":"m2"})";
    const char* codex_reply = R"({"type":"response_item","payload":{"role":"assistant","content":[]}})";
    const char* codex_turn = R"({"timestamp":"2025-01-01T00:00:00Z","type":"turn_context","payload":{}})";
    const char* codex_meta = R"({"type":"session_meta","payload":{"id":"s1","cwd":"/w"}})";
    const char* codex_meta_bare = R"({"type":"session_meta"})";
    const char* codex_item_bare = R"({"type":"response_item"})";
    const char* codex_no_role = R"({"type":"response_item","payload":{"role":7}})";
    const char* codex_no_type = R"({"timestamp":5,"payload":1})";
    // Zero is a real time, 1970-01-01T00:00:00, and not a missing one.
    const char* open_zero = R"({"worktree":"/tmp/proj","time":{"updated":0}})";
    const char* open_created = R"({"worktree":"/tmp/proj/","time":{"created":1741341600123}})";
    const char* open_root = R"({"worktree":"/","time":{"updated":1.5}})";
    // updated is present but unusable; the entry gets the time of reading and does not fall back
    // to created, which would have given 1970.
    const char* open_text_updated = R"({"worktree":"/a/b","time":{"updated":"x","created":0}})";
    // -1000 ms is one second before 1970, hence 1969-12-31T23:59:59. The name skips the dot parts
    // of the path and comes out as b.
    const char* open_negative = R"({"worktree":"a/./b/.","time":{"updated":-1000}})";
    // Over three million years ahead, so the time of reading is used. A path ending in .. has no
    // usable last part, which makes the name unknown.
    const char* open_far = R"({"worktree":"/a/..","time":{"updated":99999999999999999}})";

    struct Case {
        const char* name;
        const char* log;
        std::string content;
        std::vector<Expected> expected;  // newest first
    } cases[] = {
        {"own lines, any log", "claude-code",
         std::string(own) + "\n" + own_without_details + "\nplain text\n{\"level\":5}\n",
         {{"t2", "INFO", "x", "m2", std::nullopt}, {"t1", "ERROR", "x", "m", json{{"k", {1}}}}}},
        {"codex records", "codex",
         std::string(codex_reply) + "\n" + codex_turn + "\n" + codex_meta + "\n" + codex_meta_bare + "\n" +
             codex_item_bare + "\n" + codex_no_role + "\n" + codex_no_type + "\nnot json\n[1]\n",
         {{kNow, "INFO", "codex", "Codex event: unknown", whole(codex_no_type)},
          {kNow, "INFO", "codex", "Message from unknown", whole(codex_no_role)},
          {kNow, "INFO", "codex", "Response item", whole(codex_item_bare)},
          {kNow, "INFO", "codex", "Session metadata", whole(codex_meta_bare)},
          {kNow, "INFO", "codex", "Session started: s1 in /w", whole(codex_meta)},
          {"2025-01-01T00:00:00Z", "INFO", "codex", "Codex event: turn_context", whole(codex_turn)},
          {kNow, "INFO", "codex", "Message from assistant", whole(codex_reply)}}},
        {"opencode records", "opencode",
         std::string(open_zero) + "\n" + open_created + "\n" + open_root + "\n" + open_text_updated + "\n" +
             open_negative + "\n" + open_far + "\n" + R"({"id":"no worktree"})" + "\n" + R"({"worktree":1})" + "\n",
         {{kNow, "INFO", "opencode", "Project: unknown at /a/..", whole(open_far)},
          {"1969-12-31T23:59:59+00:00", "INFO", "opencode", "Project: b at a/./b/.", whole(open_negative)},
          {kNow, "INFO", "opencode", "Project: b at /a/b", whole(open_text_updated)},
          {kNow, "INFO", "opencode", "Project: unknown at /", whole(open_root)},
          {"2025-03-07T10:00:00.123+00:00", "INFO", "opencode", "Project: proj at /tmp/proj/", whole(open_created)},
          {"1970-01-01T00:00:00+00:00", "INFO", "opencode", "Project: proj at /tmp/proj", whole(open_zero)}}},
        {"application log lines", "app",
         "2025-01-02T03:04:05.000006Z  WARN tessaroke::logging: Watcher started provider=\"cursor\"\n"
         "2025-01-02T03:04:06.000000Z ERROR tessaroke::database: Failed: disk full\n"
         "2025-01-02T03:04:07Z info target: lower provider=\"a\" more\n"
         "2025-01-02T03:04:08Z INFO no separator here\n"
         "justone\n"
         "two parts\n",
         {{"2025-01-02T03:04:07Z", "INFO", "a", "lower", std::nullopt},
          {"2025-01-02T03:04:06.000000Z", "ERROR", "app", "Failed: disk full", std::nullopt},
          {"2025-01-02T03:04:05.000006Z", "WARN", "cursor", "Watcher started", std::nullopt}}},
        {"CRLF lines and a line that is not UTF-8", "x",
         std::string(own_without_details) + "\r\n" + R"({"timestamp":"t3","level":"INFO","provider":"x","message":"bad )" +
             "\xff\"}\r\n" + own + "\r\n",
         {{"t1", "ERROR", "x", "m", json{{"k", {1}}}}, {"t2", "INFO", "x", "m2", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        write_file(home.logs() / (std::string(c.log) + ".log"), c.content);
        auto entries = read_provider_logs(c.log);
        ASSERT_TRUE(entries) << entries.error();
        expect_entries(*entries, c.expected);
    }
}

// All three lines carry the same timestamp, so the order proved here is that of position in the
// file, not of time.
TEST(ProviderLogReader, NewestFirstAndCountLimit) {
    TempHome home;
    std::string content;
    for (int i = 1; i <= 3; ++i) {
        content += fmt::format(R"({{"timestamp":"t","level":"INFO","provider":"p","message":"{}"}})", i) + "\n";
    }
    write_file(home.logs() / "p.log", content);
    write_file(home.logs() / "p.log.1", content);  // rotated copies are never read
    auto messages = [](std::optional<std::uint64_t> max) {
        std::vector<std::string> out;
        const auto entries = read_provider_logs("p", max);
        for (const auto& entry : entries.value()) {
            out.push_back(entry.message);
        }
        return out;
    };
    EXPECT_EQ(messages(2), (std::vector<std::string>{"3", "2"}));
    EXPECT_EQ(messages(std::nullopt), (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_EQ(messages(10), (std::vector<std::string>{"3", "2", "1"}));
    // Zero asks for no entries; it is the absent limit that means all of them.
    EXPECT_TRUE(messages(0).empty());
}

// A log that was never written is an empty success, whereas a refused name or a path that cannot
// be read as a file is an error.
TEST(ProviderLogReader, FileProblems) {
    TempHome home;
    auto missing = read_provider_logs("claude-code");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    // ../secret would be .tessaroke/secret.log, outside the logs folder.
    write_file(home.data() / "secret.log", R"({"timestamp":"t","level":"INFO","provider":"p","message":"secret"})");
    // The explicit length 3 keeps the NUL inside the last name; without it the string would end at
    // p and be a plain file name.
    for (const std::string& name : std::vector<std::string>{"../secret", "a/b", "", ".", "..", std::string("p\0x", 3)}) {
        EXPECT_FALSE(read_provider_logs(name)) << name;
    }

    // The path exists but is a folder, so it must not pass for a missing log; the system's own
    // error text has to reach the caller.
    fs::create_directories(home.logs() / "folder.log");
    auto folder = read_provider_logs("folder");
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find("Is a directory"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace tessaroke::logging
