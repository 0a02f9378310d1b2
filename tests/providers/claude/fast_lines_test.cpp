// Transcript lines are read and written straight from the fast parser; the canonical file and
// the log must stay what the strict readers and the tree writer give for every line.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "providers/canonical/message.h"
#include "providers/claude/claude_fixture.h"
#include "providers/claude/converter.h"
#include "providers/claude/converter_utils.h"
#include "support/nested_json.h"

namespace tessaroke::providers::claude {
namespace {

using test::FixtureHome;
using test::LogLine;

// Given to every conversion here as the session id, so it must win over the "s1" that the lines
// themselves carry. The expected log texts below spell "s-fast" out, so a change of this value has
// to reach them too.
constexpr std::string_view kSession = "s-fast";

// The outcome of one line. Left at its default it stands for a line that passes silently: no
// canonical text and no log entry.
struct Expected {
    // Canonical text as it stands on disk: a line feed between two canonical lines, none after the
    // last.
    std::string file;
    // Compared as a whole and in order, so the sequence of push_back calls in strict_conversion is
    // part of what is tested: block warnings, then a conversion failure or the placeholder count.
    std::vector<LogLine> log;
};

// What the strict reader, the converter and the tree-checked writer make of one line as the
// first line of a transcript.
Expected strict_conversion(const std::string& line, const std::filesystem::path& source) {
    if (tessaroke::common::is_blank(line)) {
        return {};
    }
    if (!tessaroke::common::is_valid_utf8(line)) {
        return {"", {{"WARN", "Failed to parse line 1 of " + source.string() + ": stream did not contain valid UTF-8"}}};
    }
    // Kinds beside the conversation pass silently; one nobody knows is noted once.
    if (const auto value = tessaroke::common::parse_record(line); value && value->is_object()) {
        // Only a kind given as a text is looked up. A missing, null, numeric or tagged kind, such
        // as {"type":{"meta":null}}, falls through to the strict parser, which accepts it or words
        // the refusal.
        if (const auto type = value->find("type"); type != value->end() && type->is_string()) {
            const auto kind = types::line_kind(type->get<std::string>());
            if (kind == types::LineKind::Bookkeeping) {
                return {};
            }
            // Decided before the other members are read: a line of unknown kind that also lacks
            // its uuid gives this one DEBUG note, not a parse warning.
            if (kind == types::LineKind::Unknown) {
                return {"", {{"DEBUG", "Skipped lines of unknown kind \"" + type->get<std::string>() + "\" in " + source.string()}}};
            }
        }
    }
    // The parser's error text goes into the log entry unchanged, so a line refused on the fast
    // path must end up with the very same words.
    const auto entry = types::parse_claude_entry(line);
    if (!entry) {
        return {"", {{"WARN", "Failed to parse line 1 of " + source.string() + ": " + entry.error()}}};
    }
    // Filled by to_canonical with the blocks it could not read and the number it replaced, so both
    // are meaningful only after that call.
    converter::LineNotes notes;
    auto converted = converter::to_canonical(*entry, notes);
    const std::size_t left_out = notes.left_out;
    Expected expected;
    // Added before the conversion's result is looked at: a line that fails to convert still
    // reports its unreadable blocks first.
    for (const auto& block : notes.unreadable_blocks) {
        expected.log.push_back({"WARN", "Left out a content block of line 1 of " + source.string() + ": " + block});
    }
    // The result has two layers: an error, handled here, and a value that can itself be empty when
    // the line yields no message. The early return also means that a failed line never logs a
    // placeholder count.
    if (!converted) {
        expected.log.push_back({"WARN", "Failed to convert line 1 of " + source.string() + ": " + converted.error()});
        return expected;
    }
    // A line without a time of its own waits for a timed one, which this transcript lacks.
    if (*converted && !(*converted)->timestamp.empty()) {
        (*converted)->session_id = std::string(kSession);
        // Runs once the session id is set and before the message is written out below. When it
        // returns a message of its own, one transcript line becomes two canonical lines, the
        // tool's first.
        if (auto tool = converter::take_tool_text(**converted)) {
            // value() throws when a message cannot be written as a line, so such a failure ends
            // the test instead of passing as empty text.
            expected.file = canonical::to_line(*tool).value() + "\n";
        }
        expected.file += canonical::to_line(**converted).value();
    }
    // Stands outside the check for a message with a time: placeholders are counted even if the
    // line adds nothing to the file.
    if (left_out > 0) {
        expected.log.push_back({"INFO", "Wrote placeholders for " + std::to_string(left_out) +
                                            " content blocks without a canonical form (images, documents, ...) of "
                                            "session s-fast"});
    }
    return expected;
}

// Pastes the members in as raw text after a comma, so they must not be empty or begin with a
// comma: "type":"user" gives {"uuid":"u1",...,"sessionId":"s1","type":"user"}. The fixed timestamp
// keeps these lines from waiting for a timed one.
std::string with_ids(const std::string& members) {
    return R"({"uuid":"u1","timestamp":"2025-06-01T10:00:00Z","sessionId":"s1",)" + members + "}";
}
// The message is any JSON text, not just an object, which lets cases pass an array or a string.
// What follows it in more must start with its own comma. The line's type stays "assistant" even
// where the message's role is "user".
std::string message_line(const std::string& message, const std::string& more = "") {
    return with_ids(R"("type":"assistant","message":)" + message + more);
}
// Blocks are separated by commas inside the text; an empty text gives "content":[], which is a
// case of its own.
std::string blocks_line(const std::string& blocks) {
    return message_line(R"({"role":"assistant","content":[)" + blocks + "]}");
}

// Each case is a transcript of one line, converted for real and compared with strict_conversion.
// Nothing here checks which way a line was read: the two headings in the table only sort the
// cases, and a line that changes sides still passes if file and log agree.
TEST(FastLines, WriteAndLogWhatTheStrictReadersGive) {
    using tessaroke::testing::Nesting;
    using tessaroke::testing::nested_json;
    // The line's own object takes one level, so a value nested bound - 1 deep reaches the bound
    // exactly and one nested bound deep goes one past it.
    const std::size_t bound = tessaroke::common::kMaxJsonDepth;
    // Several cases come in pairs around a limit: 4294967295 is the largest count of 32 bits and
    // 4294967296 the first beyond it, while 18446744073709551615 is fine inside a tool's input but
    // not as a count. The wide object has 17 different names before "a" returns as its 18th
    // member.
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        // Lines the fast path writes itself.
        {"escapes and UTF-8 in a text", message_line(R"({"role":"user","content":"a \"q\" \\ \n\t\r\b\f \u0001\u001f\u007f é 😀 \u2028 \/"})")},
        {"every block kind",
         blocks_line(R"({"type":"thinking","thinking":"hm","signature":"sig"},{"type":"text","text":"t"},)"
                     R"({"type":"tool_use","id":"t1","name":"Read","input":{"z":[1,-2,3.5,1e300,0.1,18446744073709551615,true,null,{"b":1,"a":"x"}],"a":{},"é":"k","Z":[]}},)"
                     R"({"type":"tool_result","tool_use_id":"t1","content":"out","is_error":false})")},
        {"model and every count", message_line(R"({"role":"assistant","content":"c","model":"m","usage":{"input_tokens":0,"output_tokens":4294967295,"cache_creation_input_tokens":7,"cache_read_input_tokens":1,"service_tier":"standard"}})")},
        {"empty usage, null model", message_line(R"({"role":"assistant","content":"c","model":null,"usage":{}})")},
        {"null usage", message_line(R"({"usage":null,"content":"c","role":"assistant"})")},
        {"blocks left out", blocks_line(R"({"type":"image","source":{}},{"type":"text","text":"t"},{"type":"redacted_thinking","data":"x"},)"
                                        R"({"type":"web_search_tool_result","content":[]},{"type":"document"})")},
        {"a list as a tool result", blocks_line(R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},)"
                                                R"({"type":"image"},{"type":5},{"text":"no type"},{"type":"text","text":"b"}]})")},
        {"an empty tool result and an empty list", blocks_line(R"({"type":"tool_result","tool_use_id":"t","content":""},)"
                                                               R"({"type":"tool_result","tool_use_id":"u","content":[{"type":"image"}]})")},
        {"null input", blocks_line(R"({"type":"tool_use","id":"t","name":"n","input":null})")},
        {"an empty block list", blocks_line("")},
        {"a generic value out of order, names with escapes",
         message_line(R"({"role":"user","content":"c"})",
                      R"(,"toolUseResult":{"b\"k":1,"a\\k":[{},[]],"\u0000":"x","B":{"y":-1,"x":-9223372036854775808},"d":1.0,"e":-0.0,"f":1E-7,"g":2.5e+300})")},
        {"a sub-agent's result", message_line(R"({"role":"user","content":"c"})", R"(,"toolUseResult":{"agentId":"x1","status":"completed"})")},
        {"no message", with_ids(R"("type":"user")")},
        {"a compaction's summary", with_ids(R"("type":"user","isCompactSummary":true,"message":{"role":"user","content":"c"})")},
        {"null message and parent", with_ids(R"("type":"meta","message":null,"parentUuid":null)")},
        {"parent \"null\"", with_ids(R"("type":"meta","parentUuid":"null")")},
        {"every carried field",
         with_ids(R"("type":"user","cwd":"/w","gitBranch":"b","version":"1","parentUuid":"p","isSidechain":false,"userType":"external",)"
                  R"("message":{"role":"user","content":"c"},"isMeta":true,"requestId":"r","subtype":"s","content":"x","messageId":"m","snapshot":{"a":1})")},
        {"unknown members, deep", message_line(R"({"role":"user","content":"c","extra":{"deep":[[{"x":1}]]}})", R"(,"other":[1,{"y":null}])")},
        {"kinds without a message", with_ids(R"("type":"system","cwd":"/w","message":{"role":5})")},
        {"summary", R"({"type":"summary","summary":"s","leafUuid":"l"})"},
        {"nesting at the bound", message_line(R"({"role":"user","content":"c"})", R"(,"deep":)" + nested_json(bound - 1, Nesting::Arrays))},
        {"a zero beside a date", message_line(R"({"role":"user","content":"c","usage":{"input_tokens":0}})")},
        {"blank", "  \t"},

        // Lines only the strict way reads, or refuses with its own words.
        {"the array form", R"(["u1","t1","user","s1",null,null,null,null,false,null,{"role":"user","content":"c"},null,null,null,null,null,null,null])"},
        {"a kind given as a tagged object", with_ids(R"("type":{"meta":null})")},
        {"a block kind given by its number", blocks_line(R"({"type":0,"text":"t"})")},
        {"a block in its array form", blocks_line(R"(["text","t"])")},
        {"a message in its array form", message_line(R"(["user","c",null,null])")},
        {"usage in its array form", message_line(R"({"role":"user","content":"c","usage":[1,2,3,4]})")},
        {"negative zero as a count", message_line(R"({"role":"user","content":"c","usage":{"input_tokens":-0}})")},
        {"negative zero as a block kind", blocks_line(R"({"type":-0,"text":"t"})")},
        {"negative zero in a generic value", message_line(R"({"role":"user","content":"c"})", R"(,"toolUseResult":{"n": -0})")},
        {"a negative count", message_line(R"({"role":"user","content":"c","usage":{"output_tokens":-1}})")},
        {"a count beyond 32 bits", message_line(R"({"role":"user","content":"c","usage":{"output_tokens":4294967296}})")},
        {"a count beyond 63 bits", message_line(R"({"role":"user","content":"c","usage":{"output_tokens":18446744073709551615}})")},
        {"a fractional count", message_line(R"({"role":"user","content":"c","usage":{"output_tokens":1.5}})")},
        {"usage of another type", message_line(R"({"role":"user","content":"c","usage":"lots"})")},
        {"is_error of another type", blocks_line(R"({"type":"tool_result","tool_use_id":"t","content":"x","is_error":"no"})")},
        {"a tool result of another type", blocks_line(R"({"type":"tool_result","tool_use_id":"t","content":5})")},
        {"a tool result list item that is no object", blocks_line(R"({"type":"tool_result","tool_use_id":"t","content":["x"]})")},
        {"a text item without its text", blocks_line(R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text"}]})")},
        {"a tool result without its id", blocks_line(R"({"type":"tool_result","content":"x"})")},
        {"a text block without text", blocks_line(R"({"type":"text"})")},
        {"a tool call without input", blocks_line(R"({"type":"tool_use","id":"t","name":"n"})")},
        {"a block without a kind", blocks_line(R"({"text":"t"})")},
        {"a block of an unknown kind", blocks_line(R"({"type":"hologram"})")},
        {"a block that is a text", blocks_line(R"("t")")},
        {"a message without a role", message_line(R"({"content":"c"})")},
        {"a message without content", message_line(R"({"role":"user"})")},
        {"a role of another type", message_line(R"({"role":1,"content":"c"})")},
        {"a model of another type", message_line(R"({"role":"user","content":"c","model":5})")},
        {"content of another type", message_line(R"({"role":"user","content":{}})")},
        {"a message that is a text", message_line(R"("hi")")},
        {"missing uuid", R"({"type":"user","timestamp":"t","sessionId":"s"})"},
        {"missing timestamp", R"({"type":"user","uuid":"u","sessionId":"s"})"},
        {"missing session id", R"({"type":"user","uuid":"u","timestamp":"t"})"},
        {"a kind of another case", R"({"type":"User"})"},
        {"an unknown kind", R"({"type":"progress"})"},
        {"no kind", R"({"uuid":"u"})"},
        {"a null kind", R"({"type":null})"},
        {"a kind that is a number", R"({"type":7})"},
        {"a tagged kind with a value", R"({"type":{"user":1}})"},
        {"an id of another type", R"({"type":"user","uuid":5})"},
        {"a flag of another type", R"({"type":"user","isSidechain":"yes"})"},
        {"a folder of another type", R"({"type":"user","cwd":["/w"]})"},
        {"a name given twice", R"({"type":"user","uuid":"a","uuid":"b"})"},
        {"a name given twice in the message", message_line(R"({"role":"user","role":"x","content":"c"})")},
        {"a name given twice where nothing reads it", message_line(R"({"role":"user","content":"c"})", R"(,"x":[{"k":1,"j":2,"k":3}])")},
        {"a name given twice in a generic value", message_line(R"({"role":"user","content":"c"})", R"(,"toolUseResult":{"a":1,"a":1})")},
        {"a name given twice in a wide object",
         message_line(R"({"role":"user","content":"c"})",
                      R"(,"w":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"l":1,"m":1,"n":1,"o":1,"p":1,"q":1,"a":2})")},
        {"nesting past the bound", message_line(R"({"role":"user","content":"c"})", R"(,"deep":)" + nested_json(bound, Nesting::Objects))},
        {"two values", R"({"type":"user"} {"type":"user"})"},
        {"a text", R"("user")"},
        {"a short array", R"(["u1","t1","user"])"},
        {"unclosed", R"({"type":"user")"},
        {"not UTF-8", message_line("{\"role\":\"user\",\"content\":\"\xff\"}")},
        {"a lone surrogate", message_line(R"({"role":"user","content":"\ud800"})")},
    };
    for (const auto& c : cases) {
        // The assertions are shared by all cases, so without the name a failure would not tell
        // which line caused it.
        SCOPED_TRACE(c.name);
        // A new home for each case: the log is compared whole, and entries of earlier cases would
        // otherwise count against this one.
        const FixtureHome home;
        const auto source = home.project() / "s-fast.jsonl";
        const std::string content = c.line + "\n";
        test::write_file(source, content);
        // Gets the line without its line feed. The path is used only to build the log texts; the
        // file itself is not read for the expectation.
        const auto expected = strict_conversion(c.line, source);
        const auto written = converter_utils::convert_content_to_canonical_file(source, content, kSession, home.cwd());
        // A refused line is a matter for the log, so the conversion as a whole must succeed even
        // then. ASSERT, as the path is read next; a failure here also ends the remaining cases.
        ASSERT_TRUE(written.has_value()) << written.error();
        // For refused and silent lines this demands an empty canonical text, not merely the
        // absence of the message.
        EXPECT_EQ(test::read_file(written->path), expected.file);
        EXPECT_EQ(test::provider_log(home.root()), expected.log);
    }
}

// Lines of both ways alternate in one transcript, so pieces written by either must be joined in
// transcript order, with a single line feed between them and the right line number in the warning.
TEST(FastLines, JoinLinesOfBothWaysInOrderWithTheirNumbers) {
    const FixtureHome home;
    const std::vector<std::string> lines = {
        message_line(R"({"role":"user","content":"one"})"),
        R"({"type":"user","uuid":5})",
        message_line(R"(["user","two",null,null])"),
        "",
        with_ids(R"("type":"user","message":{"role":"user","content":[{"type":"image"}]})"),
        message_line(R"({"role":"user","content":"three"})"),
    };
    std::string content;
    std::string expected;
    for (const auto& line : lines) {
        content += line + "\n";
        const auto entry = types::parse_claude_entry(line);
        // The empty Conversion only gives both branches one type; the check below skips a line
        // that did not parse, the blank one included. No notes are collected, as the log is
        // compared with fixed texts.
        const auto converted = entry ? converter::to_canonical(*entry) : canonical::converter::Conversion();
        if (entry && converted && *converted) {
            auto message = **converted;
            message.session_id = std::string(kSession);
            // The line feed goes before every message but the first, so the text ends without one.
            // None of these lines has tool blocks, so the take_tool_text step of strict_conversion
            // is not repeated.
            expected += (expected.empty() ? "" : "\n") + canonical::to_line(message).value();
        }
    }
    const auto source = home.project() / "s-fast.jsonl";
    test::write_file(source, content);
    const auto written = converter_utils::convert_content_to_canonical_file(source, content, kSession, home.cwd());
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(test::read_file(written->path), expected);
    // The blank line leaves no entry, and the placeholder count comes once for the session, after
    // the warning. The parentheses around the vector keep the commas in its braces from splitting
    // the macro's arguments.
    EXPECT_EQ(test::provider_log(home.root()),
              (std::vector<LogLine>{{"WARN", "Failed to parse line 2 of " + source.string() +
                                                 ": invalid type: integer `5`, expected a string"},
                                    {"INFO", "Wrote placeholders for 1 content blocks without a canonical form "
                                             "(images, documents, ...) of session s-fast"}}));
}

}  // namespace
}  // namespace tessaroke::providers::claude
