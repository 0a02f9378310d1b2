/*
 * Checks how single rollout lines and the Codex config are turned into typed values.
 * parse_codex_message builds the full record and refuses unknown types, parse_rollout_line must
 * agree with it on long lines, and parse_log_entry picks out a few fields and accepts lines that
 * lack them. Each returns a value or an error, so the tests assert which one they got before using
 * it. Payload kinds sit in a variant, which std::get opens and payload_metadata turns back into
 * JSON.
 */
#include <gtest/gtest.h>

#include "providers/codex/types.h"

namespace tessaroke::providers::codex {
namespace {

using converter::parse_codex_message;

TEST(CodexRolloutLine, RefusesWhatIsNotALineOfAKnownType) {
    // A line that is no object, or whose timestamp is a number, is reported as lacking its
    // timestamp, while a payload of the wrong kind is an invalid type. The last case has text
    // after a complete object; its empty error_part is found in any string, so only the refusal
    // itself is checked there.
    const struct {
        const char* line;
        const char* error_part;
    } cases[] = {
        {R"({"timestamp": 1700000000, "type": "event_msg", "payload": {"type": "x"}})", "missing field `timestamp`"},
        {R"(["2025-01-01T00:00:00Z", "event_msg", {}])", "missing field `timestamp`"},
        {R"("text")", "missing field `timestamp`"},
        {R"({"timestamp": "t", "payload": {}})", "missing field `type`"},
        {R"({"timestamp": "t", "type": "event_msg"})", "missing field `payload`"},
        {R"({"timestamp": "t", "type": "other", "payload": {}})", "Unknown message type: other"},
        {R"({"timestamp": "t", "type": "world_state", "payload": {}})", "Unknown message type: world_state"},
        {R"({"timestamp": "t", "type": "response_item", "payload": "x"})", "invalid type"},
        {R"({"timestamp": "t", "type": "session_meta", "payload": "x"})", "invalid type"},
        {R"({"timestamp": "t", "type": "session_meta", "payload": {"id": "a", "timestamp": "t", "cwd": "/a"}})",
         "missing field `originator`"},
        {R"({"timestamp": "t", "type": "response_item", "payload": {"role": "user"}})", "missing field `type`"},
        {R"({"timestamp": "t", "type": "turn_context", "payload": {"cwd": 5}})", "invalid type"},
        {R"({"timestamp": "t", "type": "event_msg", "payload": {"type": "x"}} x)", ""},
    };
    for (const auto& c : cases) {
        const auto read = parse_codex_message(c.line);
        ASSERT_FALSE(read.has_value()) << c.line;
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.line << " -> " << read.error();
    }
}

TEST(CodexRolloutLine, KeepsTheKeysItDoesNotNameAndWritesThemBack) {
    const auto turn = parse_codex_message(R"({"timestamp": "t", "type": "turn_context", "payload": {"cwd": "/a", "extra": 1}})");
    ASSERT_TRUE(turn.has_value()) << turn.error();
    // The key the type does not name lands in data, while cwd, which it does name, is not repeated
    // there.
    const auto& payload = std::get<converter::TurnContext>(turn->payload).payload;
    EXPECT_EQ(payload.model, std::nullopt);
    EXPECT_EQ(payload.data, nlohmann::json({{"extra", 1}}));
    // The absent model is written as null, and extra stands beside the named keys instead of under
    // a data key. nlohmann sorts object keys by name, so dump gives one fixed text whatever the
    // order in the line.
    EXPECT_EQ(converter::payload_metadata(turn->payload)->dump(),
              R"({"TurnContext":{"cwd":"/a","extra":1,"model":null}})");

    const auto meta = parse_codex_message(
        R"({"timestamp": "t", "type": "session_meta", "payload": {"id": "s", "timestamp": "t0", "cwd": "/a", "originator": "o", "git": null, "source": "cli"}})");
    ASSERT_TRUE(meta.has_value()) << meta.error();
    // A session header writes back only its named fields: source is gone, and cli_version, which
    // the line lacks, appears as null.
    EXPECT_EQ(converter::payload_metadata(meta->payload)->dump(),
              R"({"SessionMeta":{"cli_version":null,"cwd":"/a","git":null,"id":"s","originator":"o","timestamp":"t0"}})");

    const auto with_git = parse_codex_message(
        R"({"timestamp": "t", "type": "session_meta", "payload": {"id": "s", "timestamp": "t0", "cwd": "/a", "originator": "o", "git": {"branch": "main"}}})");
    ASSERT_TRUE(with_git.has_value()) << with_git.error();
    // A git object with only a branch gets null for the two keys it lacks, while the null git
    // above stays a single null.
    EXPECT_EQ(converter::payload_metadata(with_git->payload)->at("SessionMeta").at("git").dump(),
              R"({"branch":"main","commit_hash":null,"repository_url":null})");

    const auto event = parse_codex_message(R"({"timestamp": "t", "type": "event_msg", "payload": {"type": "token_count", "info": null}})");
    ASSERT_TRUE(event.has_value()) << event.error();
    // The type moves into its own field and is not repeated in data. A key whose value is null is
    // kept there rather than dropped.
    EXPECT_EQ(std::get<converter::EventMsg>(event->payload).payload.type, "token_count");
    EXPECT_EQ(std::get<converter::EventMsg>(event->payload).payload.data, nlohmann::json({{"info", nullptr}}));

    const auto compacted = parse_codex_message(
        R"({"timestamp": "t", "type": "compacted", "payload": {"message": "sum", "replacement_history": [{"type": "message"}]}})");
    ASSERT_TRUE(compacted.has_value()) << compacted.error();
    EXPECT_EQ(std::get<converter::Compacted>(compacted->payload).payload.message, "sum");
}

// A long line is read straight from the parser, and a compaction's kept history is not built
// into a tree: each such line still reads as the record reader reads it, value for value and
// error for error, and a short line read after it on the same thread reads as it should.
TEST(CodexRolloutLine, ALongLineReadsAsTheRecordReaderReadsIt) {
    // A fragment without braces around it, so that the cases can put it before or after the
    // message. Its 102400 characters of filler make each line that uses it longer than 100 KiB.
    const std::string history = R"("replacement_history": [{"type": "message", "content": [{"text": ")" +
                                std::string(100 * 1024, 'h') + R"("}]}])";
    const std::string long_text(100 * 1024, 't');
    // The cases vary where the message stands and whether it is text, null, a number or left out.
    // They also cover a number as timestamp, text after the object, and a long line without any
    // history. No outcome is written down, as the loop takes it from parse_codex_message.
    const std::string cases[] = {
        R"({"timestamp": "t", "type": "compacted", "payload": {"message": "sum", )" + history + "}}",
        R"({"type": "compacted", "timestamp": "t", "payload": {)" + history + R"(, "message": "\u00e9\n\"q\""}})",
        R"({"timestamp": "t", "type": "compacted", "payload": {"message": null, )" + history + "}}",
        R"({"timestamp": "t", "type": "compacted", "payload": {)" + history + "}}",
        R"({"timestamp": "t", "type": "compacted", "payload": {"message": 5, )" + history + "}}",
        R"({"timestamp": "t", "type": "compacted", "payload": [)" + history.substr(history.find('[')) + "}",
        R"({"timestamp": 1, "type": "compacted", "payload": {"message": "sum", )" + history + "}}",
        // A name given twice keeps its last value; a lone surrogate reads as U+FFFD.
        R"({"timestamp": "t", "type": "compacted", "payload": {"message": "a", "message": "b", )" + history + "}}",
        R"({"timestamp": "t", "type": "compacted", "payload": {"message": "\ud800", )" + history + "}}",
        R"({"timestamp": "t", "type": "compacted", "payload": {"message": "-0", "n": -0, )" + history + "}}",
        R"({"timestamp": "t", "type": "compacted", "payload": {"message": "sum", )" + history + "}} x",
        R"({"timestamp": "t", "type": "event_msg", "payload": {"type": "agent_message", "message": ")" + long_text +
            R"("}})",
    };
    const std::string short_line = R"({"timestamp": "t2", "type": "compacted", "payload": {"message": "short"}})";
    for (const auto& line : cases) {
        const auto expected = parse_codex_message(line);
        const auto read = converter::parse_rollout_line(line, "");
        // Failure messages show the first 90 characters instead of a line of over 100 KiB.
        const std::string head = line.substr(0, 90);
        ASSERT_EQ(read.has_value(), expected.has_value()) << head;
        if (expected) {
            // The result is nested: the outer part tells whether the line was refused, the inner
            // one whether a record came out. Both must hold before the record is compared.
            ASSERT_TRUE(read->has_value()) << head;
            EXPECT_EQ(**read, *expected) << head;
        } else {
            EXPECT_EQ(read.error(), expected.error()) << head;
        }
        // Runs after refused lines as well as accepted ones, so anything left over from a line
        // abandoned halfway would show here.
        const auto after = converter::parse_rollout_line(short_line, "");
        ASSERT_TRUE(after.has_value() && after->has_value()) << head;
        EXPECT_EQ(std::get<converter::Compacted>((*after)->payload).payload.message, "short") << head;
    }
}

TEST(CodexScannerLine, ReadsOnlyItsFieldsAndRefusesWrongKinds) {
    // Unlike parse_codex_message, this reader takes a line with neither timestamp nor payload
    // without an error and leaves both empty.
    const auto empty = scanner::parse_log_entry(R"({"foo": 1})");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_FALSE(empty->timestamp || empty->payload);

    const auto full = scanner::parse_log_entry(R"({"timestamp": "t", "payload": {"id": "s", "cwd": null, "x": 2}})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->payload->id, "s");
    // A null reads the same as an absent key, and the unknown x is passed over.
    EXPECT_EQ(full->payload->cwd, std::nullopt);

    const auto twice = scanner::parse_log_entry(R"({"timestamp": "a", "timestamp": "b"})");
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_EQ(twice->timestamp, "b");
    // A field it does read with the wrong kind of value, a line that is no object, and unfinished
    // JSON are all refused.
    for (const char* line : {R"({"payload": {"id": 5}})", "[]", "{"}) {
        EXPECT_FALSE(scanner::parse_log_entry(line).has_value()) << line;
    }
}

TEST(CodexConfigFile, ListsProjectKeysWhateverTheirValue) {
    const auto none = parse_codex_config("model = \"x\"\n");
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->projects.empty());

    // Only the keys under projects count: /a holds a number, /b a string and /c a table, which
    // makes 3.
    const auto some = parse_codex_config(
        "[projects]\n\"/a\" = 1\n\"/b\" = \"x\"\n[projects.\"/c\"]\ntrust_level = \"trusted\"\n");
    ASSERT_TRUE(some.has_value()) << some.error();
    EXPECT_EQ(some->projects.size(), 3u);

    EXPECT_FALSE(parse_codex_config("[projects\n").has_value());
    // Well-formed TOML, yet projects is a number and not a table, so it is refused rather than
    // read as having no projects.
    EXPECT_FALSE(parse_codex_config("projects = 3\n").has_value());
}

}  // namespace
}  // namespace tessaroke::providers::codex
