// The live watcher converts only what a transcript gained; its canonical file must stay byte
// for byte what a whole conversion of the same transcript writes.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "providers/claude/claude_fixture.h"
#include "common/files.h"
#include "common/text.h"
#include "providers/claude/converter_utils.h"
#include "support/kept_sessions.h"

namespace tessaroke::providers::claude {
namespace {

using converter_utils::IncrementalConverter;
using Mode = IncrementalConverter::Mode;

std::string line(const std::string& uuid, const std::string& extra = "", const std::string& text = "text") {
    return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":"2025-06-01T10:00:00Z","sessionId":"s-live")" + extra +
           R"(,"message":{"role":"user","content":")" + text + R"("}})";
}

std::string naming(const std::string& uuid, const std::string& agent) {
    return line(uuid, R"(,"toolUseResult":{"agentId":")" + agent + R"("})");
}

class IncrementalConversion : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(source_.parent_path());
        test::write_file(source_, "");
    }

    void append(const std::string& bytes) {
        std::ofstream out(source_, std::ios::binary | std::ios::app);
        out << bytes;
    }

    // Converts with the live converter under the fixture home and with a whole conversion
    // under a second home, and compares the outcome: the same bytes, or the same error.
    void expect_same(Mode mode, const std::string& step) {
        const auto live = converter_.convert(source_, "s-live");
        setenv("HOME", other_home_.root().c_str(), 1);
        const auto whole = converter_utils::convert_to_canonical_file(source_, "s-live", std::nullopt);
        setenv("HOME", home_.root().c_str(), 1);
        EXPECT_EQ(converter_.last_mode(), mode) << step;
        ASSERT_EQ(live.has_value(), whole.has_value()) << step << ": " << (live ? whole.error() : live.error());
        if (!live) {
            EXPECT_EQ(live.error(), whole.error()) << step;
            return;
        }
        const std::string bytes = test::read_file(live->path);
        EXPECT_EQ(bytes, test::read_file(*whole)) << step;
        // The scan's conversion names the branch the watcher's does.
        setenv("HOME", other_home_.root().c_str(), 1);
        const auto scanned = converter_utils::convert_content_to_canonical_file(source_, test::read_file(source_), "s-live",
                                                                                std::nullopt);
        setenv("HOME", home_.root().c_str(), 1);
        ASSERT_TRUE(scanned.has_value()) << step << ": " << scanned.error();
        EXPECT_EQ(live->git_branch, scanned->git_branch) << step;
        EXPECT_EQ(live->size, bytes.size()) << step;
        EXPECT_EQ(std::filesystem::relative(live->path, home_.root()), std::filesystem::relative(*whole, other_home_.root()))
            << step;
    }

    // The canonical file holds the lines "u1" to "u3" and nothing of the line "big".
    void expect_lines_kept_but_the_long_one() const {
        const std::string canonical = test::read_file(home_.canonical("s-live"));
        for (const char* uuid : {"\"u1\"", "\"u2\"", "\"u3\""}) {
            EXPECT_NE(canonical.find(uuid), std::string::npos) << uuid;
        }
        EXPECT_EQ(canonical.find("\"big\""), std::string::npos);
    }

    test::FixtureHome home_;
    testing::TempHome other_home_;  // only its folder counts: HOME is switched per call
    std::filesystem::path source_ = home_.project() / "s-live.jsonl";
    IncrementalConverter converter_;

public:
    IncrementalConversion() { setenv("HOME", home_.root().c_str(), 1); }
};

TEST_F(IncrementalConversion, AppendsMatchAWholeConversionAtEveryStep) {
    const std::string cwd = R"(,"cwd":")" + home_.cwd() + R"(")";
    append(line("u1") + "\n");
    expect_same(Mode::Full, "no working folder yet");
    append(line("u2", cwd) + "\n");
    expect_same(Mode::Full, "first conversion");
    append(line("u3") + "\n" + line("u4", "", "caf\\u00e9 \\\"q\\\"") + "\n");
    expect_same(Mode::Appended, "two lines appended");

    const std::string half = line("u5");
    append(half.substr(0, 40));
    expect_same(Mode::Appended, "half a line");
    append(half.substr(40) + "\n");
    expect_same(Mode::Appended, "the line finished");

    append("\n   \n{not json\n" + line("u6") + "\r\n" + R"({"type":"system","uuid":"s"})" "\n");
    expect_same(Mode::Appended, "blank, bad, CRLF and skipped lines");

    // A sub-agent named before its transcript exists, which appears later in subagents/.
    append(naming("u7", "b1") + "\n");
    expect_same(Mode::Appended, "names a missing side transcript");
    test::write_file(home_.project() / "s-live" / "subagents" / "agent-b1.jsonl", line("b1-1", R"(,"isSidechain":true)"));
    append(line("u8") + "\n");
    expect_same(Mode::Full, "the side transcript appeared");
    test::write_file(home_.project() / "agent-b2.jsonl", line("b2-1") + "\n" + line("b2-2"));
    append(naming("u9", "b1") + "\n" + naming("u10", "b2") + "\n" + naming("u11", "b2") + "\n");
    expect_same(Mode::Appended, "named again, and a new one beside");
    test::write_file(home_.project() / "agent-b2.jsonl", line("b2-1") + "\n" + line("b2-2") + "\n" + line("b2-3"));
    append(line("u12") + "\n");
    expect_same(Mode::Full, "a side transcript grew");

    // A last line that is complete JSON before its line feed arrives.
    append(line("u13"));
    expect_same(Mode::Appended, "complete line without its line feed");
    append("\n" + line("u14") + "\n");
    expect_same(Mode::Full, "its line feed arrived");

    // A character cut in half by a write under way: the whole transcript is not UTF-8 yet.
    const std::string euro = line("u15", "", "\xE2\x82\xAC");
    const std::size_t cut = euro.find('\xE2') + 2;
    append(euro.substr(0, cut));
    expect_same(Mode::Appended, "half a character");
    append(euro.substr(cut) + "\n");
    expect_same(Mode::Appended, "the character finished");
}

// A converter keeps few sessions: changes of others let this one go, and its next change is
// converted whole, to the same bytes; however many sessions change, it keeps no more.
TEST_F(IncrementalConversion, ASessionLetGoIsConvertedWholeToTheSameBytes) {
    converter_ = IncrementalConverter(IncrementalConverter::SideTranscriptChecks::EveryCall, 2);
    const auto others = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const auto other = home_.project() / fmt::format("s-other-{}.jsonl", i);
            test::write_file(other, line(fmt::format("o{}", i)) + "\n");
            ASSERT_TRUE(converter_.convert(other, fmt::format("s-other-{}", i)).has_value());
            EXPECT_LE(converter_.kept_sessions(), 2u);
        }
    };
    tessaroke::testing::run_kept_session_steps<Mode>(
        {
            {"the first call converts whole", 0, line("u1") + "\n", Mode::Full},
            {"one other session: still kept", 1, line("u2") + "\n", Mode::Appended},
            {"many others let it go", 40, line("u3") + "\n", Mode::Full},
            {"kept again", 0, line("u4") + "\n", Mode::Appended},
            {"let go again", 3, line("u5") + "\n", Mode::Full},
        },
        others, [&](const std::string& bytes) { append(bytes); },
        [&](const auto& step) {
            expect_same(step.mode, step.name);
            EXPECT_LE(converter_.kept_sessions(), 2u) << step.name;
        });
}

// A line past the bound is passed over, never held, wherever it arrives; the lines around it
// are converted, and appends after it go on from it.
TEST_F(IncrementalConversion, ALinePastTheBoundIsSkippedAndTheLinesAroundItKept) {
    const std::string cwd = R"(,"cwd":")" + home_.cwd() + R"(")";
    const std::string overlong = line("big", "", std::string(tessaroke::common::kMaxLineBytes, 'x'));
    append(line("u1", cwd) + "\n");
    expect_same(Mode::Full, "first conversion");
    append(overlong + "\n" + line("u2") + "\n");
    expect_same(Mode::Appended, "the long line appended with one after it");
    // Read whole again, in pieces; the skipped line is where the next append starts from.
    converter_ = IncrementalConverter();
    expect_same(Mode::Full, "converted whole");
    append(line("u3") + "\n");
    expect_same(Mode::Appended, "appended after the skipped line");
    expect_lines_kept_but_the_long_one();
    const std::string log = test::read_file(tessaroke::testing::log_file(home_.root(), "claude-code"));
    EXPECT_NE(log.find(tessaroke::common::line_skipped_text(source_.string(), 2)), std::string::npos) << log;
}

// A last line that grows past the bound without a line feed is never held whole: the append is
// left to a whole conversion, which passes the line over and keeps the lines after it.
TEST_F(IncrementalConversion, AnUnfinishedLastLinePastTheBoundIsNotHeld) {
    const std::string cwd = R"(,"cwd":")" + home_.cwd() + R"(")";
    append(line("u1", cwd) + "\n");
    expect_same(Mode::Full, "first conversion");
    append(line("big", "", std::string(tessaroke::common::kMaxLineBytes + (6 << 20), 'x')));
    expect_same(Mode::Full, "an unfinished line past the bound");
    append("\n" + line("u2") + "\n");
    expect_same(Mode::Full, "the long line ended, a line after it");
    append(line("u3") + "\n");
    expect_same(Mode::Appended, "appended after the skipped line");
    expect_lines_kept_but_the_long_one();
}

// A summary waits for a time across appends; the branch is the last one the transcript's own
// lines name, whatever a sub-agent or an empty branch says.
TEST_F(IncrementalConversion, UntimedLinesAndTheBranchAgreeWithAWholeConversion) {
    const std::string cwd = R"(,"cwd":")" + home_.cwd() + R"(")";
    append(R"({"type":"summary","summary":"Earlier work","leafUuid":"x"})" "\n");
    expect_same(Mode::Full, "only a summary");
    append(line("u1", cwd + R"(,"gitBranch":"master")") + "\n");
    expect_same(Mode::Full, "its time arrives");
    EXPECT_NE(test::read_file(home_.canonical("s-live")).find(R"("timestamp":"2025-06-01T10:00:00.000Z","type":"meta")"),
              std::string::npos);
    test::write_file(home_.project() / "agent-w1.jsonl", line("w1-1", R"(,"isSidechain":true,"gitBranch":"worktree-agent-w1")"));
    append(naming("u2", "w1") + "\n" + R"({"type":"progress","gitBranch":"worktree-agent-x","data":{}})" "\n");
    expect_same(Mode::Appended, "a worktree branch in a progress line");
    EXPECT_EQ(converter_.convert(source_, "s-live")->git_branch, "worktree-agent-x");
    append(line("u3", R"(,"gitBranch":"master")") + "\n" + line("u4", R"(,"gitBranch":"")") + "\n" +
           R"({"type":"summary","summary":"Later work"})" "\n");
    expect_same(Mode::Appended, "back on master, then an empty branch and a summary");
    EXPECT_EQ(converter_.convert(source_, "s-live")->git_branch, "master");
}

TEST_F(IncrementalConversion, AWholeConversionWrittenInPiecesMatchesAppendsOfTheSameLines) {
    // The whole conversion reads and writes a transcript of several megabytes in pieces; the
    // live one converts the same lines as one append, in one go.
    append(line("u0", R"(,"cwd":")" + home_.cwd() + R"(")") + "\n");
    expect_same(Mode::Full, "first conversion");
    std::string lines;
    for (int i = 0; lines.size() < 3'000'000; ++i) {
        lines += line("m" + std::to_string(i), "", "line " + std::to_string(i) + " \\\"quoted\\\" " + std::string(200, 'x')) + "\n";
    }
    lines += line("long", "", std::string(1'500'000, 'y')) + "\n{not json\n";
    append(lines + line("last").substr(0, 30));
    expect_same(Mode::Appended, "megabytes appended, ending in half a line");
    // The bytes the scan gets from the text it read itself.
    setenv("HOME", other_home_.root().c_str(), 1);
    const auto content = converter_utils::convert_content_to_canonical_file(source_, test::read_file(source_), "s-live",
                                                                            std::nullopt);
    setenv("HOME", home_.root().c_str(), 1);
    ASSERT_TRUE(content.has_value()) << content.error();
    EXPECT_EQ(test::read_file(content->path), test::read_file(home_.canonical("s-live")));
}

TEST_F(IncrementalConversion, StartsOverWhenTheFilesAreNotWhatItLeft) {
    const std::string cwd = R"(,"cwd":")" + home_.cwd() + R"(")";
    append(line("u1", cwd) + "\n" + line("u2") + "\n");
    expect_same(Mode::Full, "first conversion");

    // The historical scan rewrote the canonical file.
    ASSERT_TRUE(converter_utils::convert_to_canonical_file(source_, "s-live", std::nullopt).has_value());
    append(line("u3") + "\n");
    expect_same(Mode::Full, "canonical file written by someone else");

    // Rewritten in place, longer than before but with other lines at the start.
    test::write_file(source_, line("x1", cwd) + "\n" + line("x2") + "\n" + line("x3") + "\n" + line("x4") + "\n");
    expect_same(Mode::Full, "rewritten in place");
    test::write_file(source_, line("y1", cwd) + "\n");
    expect_same(Mode::Full, "shrunk");

    // Replaced by another file.
    const auto replacement = source_.parent_path() / "replacement.tmp";
    test::write_file(replacement, line("z1", cwd) + "\n" + line("z2") + "\n");
    std::filesystem::rename(replacement, source_);
    expect_same(Mode::Full, "replaced");

    std::filesystem::remove(source_);
    expect_same(Mode::Full, "removed");
}

TEST_F(IncrementalConversion, ToldOfSideTranscriptChangesItStartsOver) {
    // The watcher's converter trusts change notices instead of looking at every side
    // transcript on every call.
    converter_ = IncrementalConverter(IncrementalConverter::SideTranscriptChecks::OnNotice);
    const std::string cwd = R"(,"cwd":")" + home_.cwd() + R"(")";
    const auto side = home_.project() / "agent-c1.jsonl";
    test::write_file(side, line("c1-1") + "\n");
    append(line("u1", cwd) + "\n" + naming("u2", "c1") + "\n");
    expect_same(Mode::Full, "first conversion");

    test::write_file(side, line("c1-1") + "\n" + line("c1-2") + "\n");
    converter_.side_transcript_changed(home_.project() / "agent-other.jsonl");  // named by nobody
    append(line("u3") + "\n");
    converter_.side_transcript_changed(side);
    expect_same(Mode::Full, "after the notice");
    append(line("u4") + "\n");
    expect_same(Mode::Appended, "then appends again");

    converter_.forget_all();
    append(line("u5") + "\n");
    expect_same(Mode::Full, "after changes may have been missed");
}

// Whether every line of a canonical text is whole and no uuid comes twice. Cheap on purpose, as
// it runs on every read: the lines of the race below hold no braces but their own.
std::string fault_in(const std::string& canonical) {
    constexpr std::string_view kStart = R"({"uuid":")";
    std::set<std::string> uuids;
    for (const std::string_view text : tessaroke::common::split_lines(canonical)) {
        if (!text.starts_with(kStart) || !text.ends_with("}}")) {
            return "a line that is not whole: " + std::string(text.substr(0, 60));
        }
        const std::string uuid(text.substr(kStart.size(), text.find('"', kStart.size()) - kStart.size()));
        if (!uuids.insert(uuid).second) {
            return "a line written twice: " + uuid;
        }
    }
    return "";
}

// Readers on other threads (the database consumer, the uploader) and a historical scan of the
// same session race the live appends; no reader sees half a line or half a character, no line
// lands twice, and the file ends as a whole conversion writes it.
TEST_F(IncrementalConversion, ReadersAndARescanRacingTheAppends) {
    const std::string cwd = R"(,"cwd":")" + home_.cwd() + R"(")";
    append(line("u0", cwd) + "\n");
    ASSERT_TRUE(converter_.convert(source_, "s-live").has_value());
    const auto canonical = home_.canonical("s-live");

    std::atomic<bool> done{false};
    std::string reader_fault;
    std::thread reader([&] {
        while (!done && reader_fault.empty()) {
            const auto read = tessaroke::common::read_complete_lines(canonical);
            if (!read) {
                reader_fault = "unreadable: " + read.error();
            } else {
                reader_fault = fault_in(*read);
            }
        }
    });
    std::thread rescan([&] {
        for (int i = 0; i < 20 && !done; ++i) {
            (void)converter_utils::convert_to_canonical_file(source_, "s-live", std::nullopt);
        }
    });
    // Long lines of two-byte characters, so that a read under way meets an append under way.
    std::string accents;
    for (int i = 0; i < 16'000; ++i) {
        accents += "\xC3\xA9";
    }
    std::string fault;
    for (int i = 1; i <= 30 && fault.empty(); ++i) {
        append(line("u" + std::to_string(i), "", std::string(i, 'x') + accents) + "\n");
        if (const auto live = converter_.convert(source_, "s-live"); !live) {
            fault = "live conversion failed: " + live.error();
        } else {
            fault = fault_in(test::read_file(live->path));
        }
    }
    done = true;
    reader.join();
    rescan.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(reader_fault, "");

    const auto live = converter_.convert(source_, "s-live");
    ASSERT_TRUE(live.has_value()) << live.error();
    const std::string bytes = test::read_file(live->path);
    ASSERT_TRUE(converter_utils::convert_to_canonical_file(source_, "s-live", std::nullopt).has_value());
    EXPECT_EQ(bytes, test::read_file(canonical));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 30);
}

}  // namespace
}  // namespace tessaroke::providers::claude
