/*
 * Checks the JSON form of session records: the order of keys, nulls for absent values, time
 * formats and the refusal of a path that is not UTF-8. Records start from one minimal session that
 * the tests then change. There are two ways to text, one through a tree of JSON values and one
 * written directly, and the last test holds the direct one to the bytes of the tree's compact
 * dump.
 */
#include "providers/common/session_info.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "common/json.h"

namespace tessaroke::providers::common::session_info {
namespace {

using namespace std::chrono;

// Sets the plain fields and leaves the optional ones empty, so a test sees only the values it
// adds.
SessionInfo bare() {
    SessionInfo info;
    info.provider = "codex";
    info.project_name = "p";
    info.session_id = "s";
    info.file_path = "/h/.tessaroke/sessions/codex/p/s.jsonl";
    info.file_name = "rollout.jsonl";
    info.file_size = 42;
    return info;
}

TEST(SessionInfoJson, AbsentValuesAreNullInTheirPlaces) {
    const auto text = to_json_text(bare());
    ASSERT_TRUE(text.has_value()) << text.error();
    // The whole text is compared, so a change in key order fails here as much as a changed value.
    EXPECT_EQ(*text,
              R"({"provider":"codex","project_name":"p","session_id":"s","file_path":"/h/.tessaroke/sessions/codex/p/s.jsonl",)"
              R"("file_name":"rollout.jsonl","session_start_time":null,"session_end_time":null,"duration_ms":null,)"
              R"("file_size":42,"content":null,"cwd":null,"project_hash":null})");
}

TEST(SessionInfoJson, TimesUseTheFewestFractionDigits) {
    const sys_seconds base = sys_days(2025y / 1 / 2) + 3h + 4min + 5s;
    struct Case {
        system_clock::time_point time;
        const char* text;
    };
    // The fraction has no digits, three, six or nine, whichever is the shortest that loses
    // nothing. 120 microseconds need six and are written .000120, with the last zero kept.
    const Case cases[] = {
        {base, "2025-01-02T03:04:05Z"},
        {base + 123ms, "2025-01-02T03:04:05.123Z"},
        {base + 120us, "2025-01-02T03:04:05.000120Z"},
        {base + 7ns, "2025-01-02T03:04:05.000000007Z"},
    };
    for (const auto& c : cases) {
        SessionInfo info = bare();
        info.session_start_time = c.time;
        const auto json = to_json(info);
        ASSERT_TRUE(json.has_value());
        EXPECT_EQ((*json)["session_start_time"], c.text);
    }
}

TEST(SessionInfoJson, EveryFieldAndAList) {
    SessionInfo info = bare();
    info.session_start_time = sys_days(2025y / 1 / 2) + 10h;
    // The end lies an hour before the start, and the duration is -3600000 ms to match. Both are
    // written as they are, neither clamped nor swapped.
    info.session_end_time = sys_days(2025y / 1 / 2) + 9h;
    info.duration_ms = -3600000;
    // The content is itself JSON text; it must come out as an escaped string, not as a nested
    // object.
    info.content = "{\"a\":\"\\n\"}";
    info.cwd = "/w";
    info.project_hash = "h1";
    const auto text = to_json_text(std::vector<SessionInfo>{info, bare()});
    ASSERT_TRUE(text.has_value()) << text.error();
    // The expected text stops just after the second object opens, which is enough to show the
    // separator between two sessions.
    EXPECT_TRUE(text->starts_with(
        R"([{"provider":"codex","project_name":"p","session_id":"s","file_path":"/h/.tessaroke/sessions/codex/p/s.jsonl",)"
        R"("file_name":"rollout.jsonl","session_start_time":"2025-01-02T10:00:00Z","session_end_time":"2025-01-02T09:00:00Z",)"
        R"("duration_ms":-3600000,"file_size":42,"content":"{\"a\":\"\\n\"}","cwd":"/w","project_hash":"h1"},{)"))
        << *text;
    EXPECT_EQ(to_json_text(std::vector<SessionInfo>{}).value_or("?"), "[]");
}

TEST(SessionInfoJson, PathThatIsNotUtf8FailsTheWrite) {
    SessionInfo info = bare();
    // The byte 0xff occurs nowhere in valid UTF-8.
    info.file_path = "/h/\xff.jsonl";
    // The good session comes first, so the bad one has to fail the whole list and not just its own
    // entry.
    const auto text = to_json_text(std::vector<SessionInfo>{bare(), info});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

// The reply text is written without a tree of values; it must be the bytes the tree's compact
// writer gave, invalid UTF-8 replaced as that writer replaces it.
TEST(SessionInfoJson, TheReplyTextIsTheCompactTextOfTheTree) {
    const sys_seconds base = sys_days(2025y / 1 / 2) + 3h + 4min + 5s;
    struct Case {
        const char* name;
        std::function<void(SessionInfo&)> change;
    };
    const Case cases[] = {
        {"absent values", [](SessionInfo&) {}},
        {"every value", [&](SessionInfo& info) {
             info.session_start_time = base + 7ns;
             info.session_end_time = base + 120us;
             info.duration_ms = -3600000;
             info.content = "{\"a\":\"\\n\"}";
             info.cwd = "/w";
             info.project_hash = "h1";
         }},
        {"escapes and controls", [](SessionInfo& info) {
             info.project_name = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f end";
             // The length is needed because a plain literal would end at the first NUL. Eleven
             // takes the ten bytes and the literal's closing NUL, so the content also ends in one.
             info.content = std::string("nul\0inside", 11);
         }},
        {"characters beyond ASCII", [](SessionInfo& info) {
             info.project_name = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
             info.file_path = "/h/\xc3\xa9.jsonl";
         }},
        {"invalid UTF-8 outside the path", [](SessionInfo& info) {
             info.project_name = "a\xff";
             info.cwd = "/w/\xc3";
             // These are a surrogate, a code point above U+10FFFF and an overlong form, each
             // followed by text that must survive the replacement.
             info.content = "\xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf tail";
             info.file_name = "\x80\x80.jsonl";
         }},
        {"the largest numbers", [](SessionInfo& info) {
             // The smallest signed value has no positive counterpart, so a writer that negates
             // before printing would overflow; the file size below does not fit a signed 64-bit
             // number.
             info.duration_ms = std::numeric_limits<std::int64_t>::min();
             info.file_size = std::numeric_limits<std::uint64_t>::max();
         }},
    };
    std::vector<SessionInfo> all;
    for (const auto& c : cases) {
        SessionInfo info = bare();
        c.change(info);
        all.push_back(info);
        const auto tree = to_json(std::vector<SessionInfo>{info});
        ASSERT_TRUE(tree.has_value()) << c.name;
        // A failed write becomes "?", which no list can equal, so an error shows up as a mismatch.
        EXPECT_EQ(to_reply_text({info}).value_or("?"), tessaroke::common::dump_compact(*tree)) << c.name;
    }
    const auto tree = to_json(all);
    ASSERT_TRUE(tree.has_value());
    // The sessions are written once more as one list, which brings in the separators the single
    // ones lack.
    EXPECT_EQ(to_reply_text(all).value_or("?"), tessaroke::common::dump_compact(*tree));
    EXPECT_EQ(to_reply_text({}).value_or("?"), "[]");

    // Invalid bytes in the other fields are replaced, but in the path they refuse the whole reply.
    all.back().file_path = "/h/\xff.jsonl";
    const auto refused = to_reply_text(all);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tessaroke::providers::common::session_info
