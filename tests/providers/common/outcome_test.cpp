/*
 * Checks how the outcome of a tool call is read and how a failed reply is recorded. Exit codes are
 * read both from free text and from JSON values, and one that cannot be read comes back as
 * nullopt, which does not count as a failure. The second test picks a reason out of an error
 * value, then marks a canonical message as failed and looks at the type, role, content and
 * metadata it ends with.
 */
#include "providers/common/outcome.h"

#include <gtest/gtest.h>

namespace tessaroke::providers::common {
namespace {

using nlohmann::json;

TEST(Outcome, ReadsExitCodes) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::int64_t> code;
    };
    // A statement has to begin its line and end it with the number, a carriage return aside. So
    // the quoted echo and "1 maybe" give nullopt, while "Exit code: 3\r\n" gives 3.
    const Case cases[] = {
        {"older Codex header", "Exit code: 1\nOutput:\nboom", 1},
        {"newer Codex header", "Chunk ID: 9\nWall time: 0.1 seconds\nProcess exited with code 2\nOutput:\n", 2},
        {"Gemini CLI trailer", "Output: x\nError: (none)\nExit Code: 127\nSignal: (none)", 127},
        {"OpenCode trailer", "cat: x: No such file\nExited with code 1", 1},
        {"success", "Process exited with code 0\nOutput:\nok", 0},
        {"negative", "Exit code: -1", -1},
        {"carriage return", "Exit code: 3\r\n", 3},
        {"no statement", "all fine\n", std::nullopt},
        {"not a number", "Exit Code: (none)\n", std::nullopt},
        {"inside a line", "echo 'Exit code: 1'", std::nullopt},
        {"trailing words", "Exit code: 1 maybe", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome::exit_code_in_text(c.text), c.code) << c.name;
    }
    EXPECT_EQ(outcome::exit_code_of(json(1)), 1);
    // A string holding a number is read like the number itself.
    EXPECT_EQ(outcome::exit_code_of(json("-2")), -2);
    EXPECT_EQ(outcome::exit_code_of(json("x")), std::nullopt);
    EXPECT_EQ(outcome::exit_code_of(json(nullptr)), std::nullopt);
    // A fraction is refused, not rounded to 1 or 2.
    EXPECT_EQ(outcome::exit_code_of(json(1.5)), std::nullopt);
    EXPECT_TRUE(outcome::failed(1));
    EXPECT_FALSE(outcome::failed(0));
    EXPECT_FALSE(outcome::failed(std::nullopt));
}

TEST(Outcome, FailedReplyKeepsItsReason) {
    EXPECT_EQ(outcome::failure_reason(json("boom")), "boom");
    EXPECT_EQ(outcome::failure_reason(json{{"message", "quota"}, {"status", 500}}), "quota");
    // The message nested under data is the reason here, not the error's name beside it.
    EXPECT_EQ(outcome::failure_reason(json{{"name", "APIError"}, {"data", {{"message", "500 x"}}}}), "500 x");
    // A message of blanks alone gives no reason, the same as a value with no message.
    EXPECT_EQ(outcome::failure_reason(json{{"message", "  "}}), std::nullopt);
    EXPECT_EQ(outcome::failure_reason(json::array()), std::nullopt);

    canonical::CanonicalMessage line;
    line.type = canonical::MessageType::Assistant;
    line.provider_metadata = json{{"tool", "x"}};
    outcome::mark_failed_reply(line, "Internal server error", json{{"status", 500}});
    EXPECT_EQ(line.type, canonical::MessageType::Meta);
    EXPECT_EQ(line.is_meta, true);
    EXPECT_EQ(line.message.role, "assistant");
    EXPECT_EQ(line.message.content, canonical::ContentValue(std::string("Internal server error")));
    // The error is merged into the metadata already there: "tool" stays, and the reason joins the
    // given status under "error".
    EXPECT_EQ(*line.provider_metadata,
              (json{{"tool", "x"}, {"error", {{"message", "Internal server error"}, {"status", 500}}}}));
}

}  // namespace
}  // namespace tessaroke::providers::common
