/*
 * Checks that converting a growing log piece by piece gives the same bytes as converting it whole.
 * The tests change a log in a temporary home, run one long-lived LiveConverter on it, and compare
 * its canonical file with a fresh conversion of a copy. They also check the reported mode, because
 * equal bytes alone would not show whether the converter appended or started over. The converter
 * carries state from call to call, so the order of the steps matters.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "providers/gemini/converter.h"
#include "providers/gemini/gemini_fixture.h"
#include "support/kept_sessions.h"

namespace tessaroke::providers::gemini::converter {
namespace {

using Path = std::filesystem::path;
using Mode = LiveConverter::Mode;
using tessaroke::testing::read_file;
using tessaroke::testing::write_file;

constexpr const char* kSession = "session-2026-06-01T08-00-7c1d2e3f";

// Adds to the same file and leaves its earlier bytes alone. The temporary stream closes at the end
// of the statement, so the bytes are written out before the next conversion reads the log.
void append(const Path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::app) << bytes; }

// The id takes the number modulo 60 as well as the seconds do, so ids stay distinct for turns
// below 60; the tests go up to 33.
std::string prompt(int turn) {
    return fmt::format(R"({{"id":"u{0}","timestamp":"2026-06-01T09:00:{0:02}.000Z","type":"user","content":[{{"text":"step {0}"}}]}})"
                       "\n",
                       turn % 60);
}

// A reply with its tokens; with a tool call, the same reply written again once the call ran.
std::string reply(int turn, bool with_call) {
    // The object is left open so that a tool call can still be added. The total is input, output
    // and thoughts: turn 2 gives 900 + 2 + 3 = 905, which is 903 + turn.
    const std::string head = fmt::format(
        R"({{"id":"g{0}","timestamp":"2026-06-01T09:01:{1:02}.000Z","type":"gemini","content":"done {0}","thoughts":[],)"
        R"("tokens":{{"input":900,"output":{0},"cached":100,"thoughts":3,"tool":0,"total":{2}}},"model":"gemini-3-pro-preview")",
        turn, turn % 60, 903 + turn);
    if (!with_call) {
        return head + "}\n";
    }
    return head + fmt::format(
                      R"(,"toolCalls":[{{"id":"read_file__{0}","name":"read_file","args":{{"file_path":"src/a.ts"}},)"
                      R"("result":[{{"functionResponse":{{"id":"read_file__{0}","name":"read_file","response":{{"output":"x"}}}}}}],)"
                      R"("status":"success","timestamp":"2026-06-01T09:01:30.000Z"}}]}})"
                      "\n",
                      turn);
}

// Four lines, with the header update between the two writings of the reply, so the second writing
// changes a message that is not on the line just before it.
std::string turn(int n) { return prompt(n) + reply(n, false) + R"({"$set":{"lastUpdated":"2026-06-01T09:02:00.000Z"}})" "\n" + reply(n, true); }

class GeminiLive : public ::testing::Test {
protected:
    void SetUp() override { home_.install(); }

    // What a whole conversion of the log as it is now writes, from a copy under another name, so
    // the live conversion's own canonical file stays untouched.
    std::string whole() {
        // The copy lies in the same folder, so a sub-agent folder beside the log is beside the
        // copy too. It is removed again before the result is checked, whether or not the
        // conversion worked.
        const Path copy = log_.parent_path() / "session-2026-06-01T08-00-whole.jsonl";
        std::filesystem::copy_file(log_, copy, std::filesystem::copy_options::overwrite_existing);
        const auto converted = convert_session_file(copy, copy.stem().string());
        std::filesystem::remove(copy);
        EXPECT_TRUE(converted.has_value()) << (converted ? "" : converted.error().text);
        return converted ? read_file(converted->path) : "";
    }
    Mode convert() {
        const auto converted = live_.convert(log_, kSession);
        // ASSERT_ macros need a function that returns void, so a failure is recorded here and the
        // mode is still returned.
        EXPECT_TRUE(converted.has_value()) << (converted ? "" : converted.error().text);
        if (converted) {
            EXPECT_EQ(converted->size, std::filesystem::file_size(home_.canonical(kSession)));
            EXPECT_EQ(converted->cwd, home_.cwd());
        }
        return live_.last_mode();
    }
    std::string live() const { return read_file(home_.canonical(kSession)); }

    test::FixtureHome home_;
    // Built from home_, which therefore has to be declared first.
    Path log_ = home_.tmp() / "app" / "chats" / (std::string(kSession) + ".jsonl");
    LiveConverter live_;
};

TEST_F(GeminiLive, AppendsWriteWhatAWholeConversionWrites) {
    // The fixture's log ends in a line still being written.
    const std::string fixture = read_file(log_);
    // Keeps everything up to and including the last newline. If there is no newline, npos + 1
    // wraps to 0 and the result is empty.
    const std::string finished = fixture.substr(0, fixture.rfind('\n') + 1);
    write_file(log_, finished);
    struct Step {
        const char* name;
        std::string bytes;
        Mode mode;
    };
    // Each step builds on the log and the converter state left by those before it, so moving one
    // can change the expected modes. The torn line costs two whole conversions: one when the first
    // 30 bytes of prompt 4 arrive without a newline, one when the rest completes it. After turn
    // 12, a rewind to u11 is still appended, while a change to g1 or a rewind to u3 reaches behind
    // the window and needs a whole conversion.
    const Step steps[] = {
        {"the first call converts whole", "", Mode::Full},
        {"nothing new", "", Mode::Appended},
        {"a prompt", prompt(1), Mode::Appended},
        {"a reply written again with its tool call", reply(1, false) + reply(1, true), Mode::Appended},
        {"a turn rewound: its reply's tokens stay at the end", prompt(2) + reply(2, false) + R"({"$rewindTo":"u2"})" "\n",
         Mode::Appended},
        {"a turn before the removed reply's line", turn(3), Mode::Appended},
        {"a blank line and one that is no object", "\n  \n[1,2]\n", Mode::Appended},
        {"a torn last line", prompt(4).substr(0, 30), Mode::Full},
        {"finished", prompt(4).substr(30), Mode::Full},
        {"turns beyond the window", turn(5) + turn(6) + turn(7) + turn(8) + turn(9) + turn(10) + turn(11) + turn(12),
         Mode::Appended},
        {"a rewind within the window", R"({"$rewindTo":"u11"})" "\n", Mode::Appended},
        {"a reply written again before the removed replies' lines", reply(10, false), Mode::Appended},
        {"a reply taken out comes back", reply(11, true), Mode::Appended},
        {"a message left behind changes", reply(1, false), Mode::Full},
        {"appends go on", turn(13), Mode::Appended},
        {"a rewind into what was left behind", R"({"$rewindTo":"u3"})" "\n", Mode::Full},
        {"appends go on again", turn(14) + turn(15) + turn(16) + turn(17) + turn(18) + turn(19) + turn(20) + turn(21),
         Mode::Appended},
        {"a rewind to an unknown id drops all", R"({"$rewindTo":"nowhere"})" "\n", Mode::Full},
        {"after it", turn(22), Mode::Appended},
        {"the message list replaced", R"({"$set":{"messages":[{"id":"m1","timestamp":"t","type":"user","content":"new start"}]}})" "\n",
         Mode::Appended},
        {"a message that would not read, rewound at once",
         R"({"id":"bad","timestamp":"t","type":"user"})" "\n" R"({"$rewindTo":"bad"})" "\n", Mode::Appended},
        {"rewound to its first message: only the removed replies' lines stay", R"({"$rewindTo":"m1"})" "\n",
         Mode::Appended},
        {"a prompt after them", prompt(23), Mode::Appended},
        {"turns beyond the window again",
         turn(24) + turn(25) + turn(26) + turn(27) + turn(28) + turn(29) + turn(30) + turn(31) + turn(32),
         Mode::Appended},
        {"rewound to the window's first message", R"({"$rewindTo":"u25"})" "\n", Mode::Appended},
        {"and on", turn(33), Mode::Appended},
    };
    for (const auto& step : steps) {
        append(log_, step.bytes);
        EXPECT_EQ(convert(), step.mode) << step.name;
        EXPECT_EQ(live(), whole()) << step.name;
    }

    // One that stays costs only itself: left out, live as in a whole conversion.
    const std::string before = live();
    append(log_, R"({"id":"bad","timestamp":"t","type":"user"})" "\n");
    const auto converted = live_.convert(log_, kSession);
    ASSERT_TRUE(converted.has_value()) << converted.error().text;
    // The unreadable record adds nothing to the output, and the next check shows that a whole
    // conversion leaves it out as well.
    EXPECT_EQ(live(), before);
    EXPECT_EQ(live(), whole());
}

// What a live conversion leaves out of an append is logged with its line in the whole log.
TEST_F(GeminiLive, RecordsLeftOutOfAnAppendAreLoggedWithTheirLines) {
    const std::string fixture = read_file(log_);
    const std::string finished = fixture.substr(0, fixture.rfind('\n') + 1);
    write_file(log_, finished);
    EXPECT_EQ(convert(), Mode::Full);
    // The text ends in a newline, so this is its number of lines. The cut record below becomes
    // line lines + 1 and the one without content lines + 2. Both end in a newline, so the append
    // is not torn.
    const auto lines = static_cast<std::size_t>(std::count(finished.begin(), finished.end(), '\n'));
    append(log_, std::string(R"({"id":"u9","tim)") + "\n" + R"({"id":"bad","timestamp":"t","type":"user"})" "\n" +
                     prompt(1));
    EXPECT_EQ(convert(), Mode::Appended);
    EXPECT_EQ(live(), whole());
    std::vector<std::string> warned;
    for (const auto& line : claude::test::provider_log(home_.root(), std::string(kProvider))) {
        // whole() converts a copy with another name, so matching this log's path keeps out entries
        // about the copy. The text is then cut at " of ", leaving the part with the line number.
        if (line.level == "WARN" && line.message.find(log_.string() + ": ") != std::string::npos) {
            warned.push_back(line.message.substr(0, line.message.find(" of ")));
        }
    }
    EXPECT_EQ(warned, (std::vector<std::string>{fmt::format("Failed to parse line {}", lines + 1),
                                                fmt::format("Failed to convert line {}", lines + 2)}));
}

// A converter keeps few sessions: changes of others let this one go, and its next change is
// converted whole, to the same bytes; however many sessions change, it keeps no more.
TEST_F(GeminiLive, ASessionLetGoIsConvertedWholeToTheSameBytes) {
    live_ = LiveConverter(2);
    const std::string fixture = read_file(log_);
    write_file(log_, fixture.substr(0, fixture.rfind('\n') + 1));
    const auto others = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = fmt::format("session-2026-06-01T08-00-other{:03}", i);
            const Path other = log_.parent_path() / (name + ".jsonl");
            // Later calls use the same names again, so existing copies are overwritten.
            std::filesystem::copy_file(log_, other, std::filesystem::copy_options::overwrite_existing);
            ASSERT_TRUE(live_.convert(other, name).has_value());
            EXPECT_LE(live_.kept_sessions(), 2u);
        }
    };
    // With room for two sessions, this log and one other fit, so the next change is appended.
    // After 40 or 3 others it has been let go and is converted whole, after which appends work
    // again.
    tessaroke::testing::run_kept_session_steps<Mode>(
        {
            {"the first call converts whole", 0, "", Mode::Full},
            {"one other session: still kept", 1, prompt(1), Mode::Appended},
            {"many others let it go", 40, reply(1, false) + reply(1, true), Mode::Full},
            {"kept again", 0, turn(2), Mode::Appended},
            {"let go with turns beyond the window", 3, turn(3) + turn(4) + turn(5) + turn(6) + turn(7) + turn(8) + turn(9),
             Mode::Full},
            {"a rewind within the window", 0, R"({"$rewindTo":"u8"})" "\n", Mode::Appended},
        },
        others, [&](const std::string& bytes) { append(log_, bytes); },
        [&](const auto& step) {
            EXPECT_EQ(convert(), step.mode) << step.name;
            EXPECT_EQ(live(), whole()) << step.name;
            EXPECT_LE(live_.kept_sessions(), 2u) << step.name;
        });
}

TEST_F(GeminiLive, ALogChangedOtherwiseIsConvertedWhole) {
    const std::string start = read_file(log_);
    const std::string finished = start.substr(0, start.rfind('\n') + 1) + turn(1);
    struct Change {
        const char* name;
        std::function<void()> make;
    };
    // Size alone would miss the first two changes: "STEP 1" is as long as "step 1", and the
    // replacing file ends in turn 2 where turn 4 stood, with equally many bytes. The cut falls
    // inside turn 1's last line. With the sub-agent log the session's own log merely grows, and
    // with the overwritten canonical file it does not change at all, yet both need a whole
    // conversion.
    const Change changes[] = {
        {"rewritten in place, same size", [&] {
             std::string text = read_file(log_);
             text.replace(text.find("step 1"), 6, "STEP 1");
             std::fstream(log_, std::ios::binary | std::ios::in | std::ios::out) << text;
         }},
        {"replaced by another file", [&] {
             ASSERT_TRUE(tessaroke::common::write_file_atomic(log_, finished + turn(2)));
         }},
        {"cut shorter", [&] { std::filesystem::resize_file(log_, finished.size() - 10); }},
        {"a sub-agent log beside it", [&] {
             write_file(log_.parent_path() / "7c1d2e3f-5a6b-4c1a-9b2f-0e6d5a4c3b21" / "agent-1.jsonl",
                        home_.fill(R"({"sessionId":"agent-1","projectHash":"@HASH@","startTime":"a","lastUpdated":"b"})"
                                   "\n" R"({"id":"a1","timestamp":"t","type":"user","content":"sub task"})" "\n"));
             append(log_, turn(3));
         }},
        {"its canonical file written by someone else", [&] {
             ASSERT_TRUE(tessaroke::common::write_file_atomic(home_.canonical(kSession), "{}"));
         }},
    };
    for (const auto& change : changes) {
        write_file(log_, finished);
        // Takes away the folder that the sub-agent change leaves behind; where there is none, this
        // does nothing.
        std::filesystem::remove_all(log_.parent_path() / "7c1d2e3f-5a6b-4c1a-9b2f-0e6d5a4c3b21");
        convert();
        append(log_, turn(4));
        // Shows that the converter was appending just before the change. Without this, a whole
        // conversion afterwards would not prove that the change caused it.
        ASSERT_EQ(convert(), Mode::Appended) << change.name;
        change.make();
        EXPECT_EQ(convert(), Mode::Full) << change.name;
        EXPECT_EQ(live(), whole()) << change.name;
    }
}

}  // namespace
}  // namespace tessaroke::providers::gemini::converter
