#include <fstream>

#include "common/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "providers/codex/codex_fixture.h"
#include "providers/codex/converter_utils.h"
#include "providers/common/canonical_sink.h"
#include "support/kept_sessions.h"

namespace tessaroke::providers::codex::converter_utils {
namespace {

using Path = std::filesystem::path;
using Mode = IncrementalConverter::Mode;

void append(const Path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::app) << bytes; }

class CodexIncremental : public ::testing::Test {
protected:
    // What a whole conversion of the rollout writes, read back. It replaces the canonical file,
    // so the live conversion's next call starts over.
    std::string whole() {
        const auto writing = common::canonical_sink::lock_session_writes("codex", test::kMain);
        const auto converted = convert_rollout(rollout_, test::kMain, LineLog::Scan);
        EXPECT_TRUE(converted.has_value()) << converted.error();
        return test::read_file(home_.canonical(test::kMain));
    }
    std::string live() const { return test::read_file(home_.canonical(test::kMain)); }
    Mode convert() {
        const auto converted = converter_.convert(rollout_, test::kMain);
        EXPECT_TRUE(converted.has_value()) << converted.error();
        EXPECT_EQ(converted ? converted->size : 0, std::filesystem::file_size(home_.canonical(test::kMain)));
        return converter_.last_mode();
    }

    test::FixtureHome home_;
    Path rollout_ = home_.main_rollout();
    IncrementalConverter converter_;
};

TEST_F(CodexIncremental, AppendsCostWhatWasAppendedAndWriteWhatAWholeConversionWrites) {
    // The fixture ends in a cut line, which gives no canonical line yet: the next call goes on
    // from the line before it once it is finished.
    EXPECT_EQ(convert(), Mode::Full);
    append(rollout_, R"(age","role":"assistant","content":"done"}})" "\n");
    EXPECT_EQ(convert(), Mode::Appended);
    EXPECT_NE(live().find("done"), std::string::npos);

    // A last line complete but for its line feed is written as it stands; once finished, the
    // whole file is converted again, since its canonical line may have to change.
    append(rollout_, R"({"timestamp":"2025-10-02T09:40:59.000Z","type":"response_item","payload":{"type":"reasoning"}})");
    EXPECT_EQ(convert(), Mode::Appended);
    append(rollout_, "\n");
    EXPECT_EQ(convert(), Mode::Full);

    // Appends at instants already seen, a token count repeating its total, an unknown line.
    append(rollout_, R"({"timestamp":"2025-10-02T09:14:09.021Z","type":"response_item","payload":{"type":"message","role":"user","content":"again"}})" "\n"
                     R"({"timestamp":"2025-10-02T09:41:01.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":2430,"cached_input_tokens":1996,"output_tokens":81,"reasoning_output_tokens":51,"total_tokens":2511},"last_token_usage":{"input_tokens":9}}}})" "\n"
                     R"({"timestamp":"2025-10-02T09:41:02.000Z","type":"world_state","payload":{}})" "\n");
    EXPECT_EQ(convert(), Mode::Appended);
    EXPECT_EQ(convert(), Mode::Appended);  // nothing new
    std::string appended = live();
    EXPECT_EQ(appended, whole());

    // The canonical file was just written by someone else: not appended to.
    EXPECT_EQ(convert(), Mode::Full);
    append(rollout_, R"({"timestamp":"2025-10-02T09:42:00.000Z","type":"response_item","payload":{"type":"message","role":"user","content":"more"}})" "\n");
    EXPECT_EQ(convert(), Mode::Appended);

    // The same bytes in number, other bytes in place: converted whole again.
    std::string text = test::read_file(rollout_);
    text.replace(text.find("fix the test"), 12, "fix the TEST");
    {
        std::fstream file(rollout_, std::ios::binary | std::ios::in | std::ios::out);
        file << text;
    }
    EXPECT_EQ(convert(), Mode::Full);
    appended = live();
    EXPECT_NE(appended.find("fix the TEST"), std::string::npos);
    EXPECT_EQ(appended, whole());
}

// A converter keeps few sessions: changes of others let this one go, and its next change is
// converted whole; however many sessions change, it keeps no more, and the file ends as a
// whole conversion writes it.
TEST_F(CodexIncremental, ASessionLetGoIsConvertedWholeToTheSameBytes) {
    converter_ = IncrementalConverter(2);
    const auto others = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const Path other = rollout_.parent_path() / fmt::format("rollout-2025-10-02T09-14-03-other-{}.jsonl", i);
            std::filesystem::copy_file(rollout_, other, std::filesystem::copy_options::overwrite_existing);
            ASSERT_TRUE(converter_.convert(other, fmt::format("other-{}", i)).has_value());
            EXPECT_LE(converter_.kept_sessions(), 2u);
        }
    };
    const auto message = [](const char* text) {
        return fmt::format(R"({{"timestamp":"2025-10-02T09:42:00.000Z","type":"response_item","payload":{{"type":"message","role":"user","content":"{}"}}}})"
                           "\n",
                           text);
    };
    tessaroke::testing::run_kept_session_steps<Mode>(
        {
            {"the first call converts whole", 0, "", Mode::Full},
            {"one other session: still kept", 1, R"(age","role":"assistant","content":"done"}})" "\n", Mode::Appended},
            {"many others let it go", 40, message("one"), Mode::Full},
            {"kept again", 0, message("two"), Mode::Appended},
            {"let go again", 3, message("three"), Mode::Full},
        },
        others, [&](const std::string& bytes) { append(rollout_, bytes); },
        [&](const auto& step) {
            EXPECT_EQ(convert(), step.mode) << step.name;
            EXPECT_LE(converter_.kept_sessions(), 2u) << step.name;
        });
    EXPECT_EQ(live(), whole());
}

TEST_F(CodexIncremental, AForkWrittenInPiecesTellsItsCopyFromItsParentAsAWholeConversionDoes) {
    const Path fork = home_.fork_rollout();
    const std::string text = test::read_file(fork);
    const auto after_line = [&](int lines) {
        std::size_t at = 0;
        for (int i = 0; i < lines; ++i) {
            at = text.find('\n', at) + 1;
        }
        return at;
    };
    // The headers and the first copy; the other copies; the fork's own prompt.
    test::write_file(fork, text.substr(0, after_line(3)));
    const auto converted = [&] {
        const auto result = converter_.convert(fork, test::kFork);
        EXPECT_TRUE(result.has_value()) << result.error();
        return converter_.last_mode();
    };
    EXPECT_EQ(converted(), Mode::Full);
    append(fork, text.substr(after_line(3), after_line(5) - after_line(3)));
    EXPECT_EQ(converted(), Mode::Appended);
    append(fork, text.substr(after_line(5)));
    EXPECT_EQ(converted(), Mode::Appended);
    EXPECT_EQ(test::read_file(home_.canonical(test::kFork)), home_.golden(test::kFork));
}

// A line past the bound is passed over by the whole conversion and the appends alike, and the
// appends go on from just after it.
TEST_F(CodexIncremental, ALinePastTheBoundIsSkippedAndAppendsGoOnAfterIt) {
    EXPECT_EQ(convert(), Mode::Full);
    append(rollout_, R"(age","role":"assistant","content":"done"}})" "\n" +
                         std::string(tessaroke::common::kMaxLineBytes + 1, 'x') + "\n" +
                         R"({"timestamp":"2025-10-02T09:42:00.000Z","type":"response_item","payload":{"type":"message","role":"user","content":"after"}})" "\n");
    EXPECT_EQ(convert(), Mode::Appended);
    const std::string appended = live();
    EXPECT_NE(appended.find("after"), std::string::npos);
    EXPECT_EQ(appended, whole());
    // Converted whole again; what is appended next goes on from the checkpoint past the long line.
    converter_ = IncrementalConverter();
    EXPECT_EQ(convert(), Mode::Full);
    append(rollout_, R"({"timestamp":"2025-10-02T09:43:00.000Z","type":"response_item","payload":{"type":"message","role":"user","content":"later"}})" "\n");
    EXPECT_EQ(convert(), Mode::Appended);
    const std::string later = live();
    EXPECT_NE(later.find("later"), std::string::npos);
    EXPECT_EQ(later, whole());
}

}  // namespace
}  // namespace tessaroke::providers::codex::converter_utils
