/*
 * Checks how Copilot session logs, configuration files and trusted folders become session records,
 * canonical transcripts and project listings. The first tests hand literals straight to single
 * parser functions; the fixture tests write logs under a temporary home, build a parser on its
 * .copilot folder and compare the resulting session. Token tests reduce the canonical transcript
 * to sums and line ids through totals_of, so they judge the output text and not the parser's inner
 * counts. The piecewise test takes the whole reading of the same bytes as its reference.
 * Configuration written in a test stays in the home for that test's later parses, so the order of
 * writes and parses matters.
 */
#include "providers/copilot/parser.h"

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "common/files.h"
#include "providers/copilot/utils.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace tessaroke::providers::copilot {
namespace {

using Path = std::filesystem::path;
using tessaroke::testing::write_file;

// An event needs a string timestamp and an id, while data may hold any JSON value, null included,
// and unknown keys are ignored. The line must be one JSON object and nothing more.
TEST(CopilotRecords, ReadingRules) {
    struct Case {
        const char* line;
        bool reads;
    };
    const Case cases[] = {
        {R"({"type":"x","data":{},"timestamp":"t"})", false},                     // no id
        {R"({"type":"x","data":{},"id":"e","timestamp":null})", false},           // null timestamp
        {R"({"type":"x","data":null,"id":"e","timestamp":"t","parentId":null})", true},
        {R"({"type":"x","data":1,"id":"e","timestamp":"t","extra":[1,{}]})", true},
        {R"({"type":"x","type":"y","data":1,"id":"e","timestamp":"t"})", true},   // a key twice: the last wins
        {R"({"type":"x","data":1,"id":"e","timestamp":"t"} x)", false},          // something after it
        {R"(["x"])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parser::parse_event(c.line).has_value(), c.reads) << c.line;
    }
    // The version is spliced in as raw JSON text, so each caller picks its type as well as its
    // value: "1.0" arrives as a float and "\"1\"" as a string.
    const auto start = [](const char* version) {
        return parser::parse_session_start_data(nlohmann::json::parse(
            std::string(R"({"sessionId":"s","producer":"p","copilotVersion":"1","startTime":"t","version":)") + version +
            "}"));
    };
    EXPECT_TRUE(start("0").has_value());
    // The version must be a non-negative integer that fits in 32 bits. 4294967296 is 2^32, one
    // past the largest such value, and must be refused rather than wrapped to 0, which is a valid
    // version.
    for (const char* bad : {"1.0", "-1", "\"1\"", "4294967296"}) {
        EXPECT_FALSE(start(bad).has_value()) << bad;
    }
    // A payload that is not an object gives an error result, not a JSON exception.
    EXPECT_FALSE(parser::parse_session_start_data(nlohmann::json("text")).has_value());
}

TEST(CopilotRecords, ConfigurationOldAndNewWithComments) {
    auto config = parser::parse_config(
        "// User settings belong in settings.json.\n// This file is managed automatically.\n"
        R"({"trusted_folders":["/a"],"trustedFolders":["~/b"],"url":"http://x//y", /* c */ "n":1})");
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->trusted_folders, (std::vector<std::string>{"/a", "~/b"}));
    EXPECT_TRUE(parser::parse_config("{}").value().trusted_folders.empty());
    // A missing key means an empty list, but a key that is present with the wrong type is an
    // error, as is a single element that is not a string.
    EXPECT_FALSE(parser::parse_config(R"({"trusted_folders":null})").has_value());
    EXPECT_FALSE(parser::parse_config(R"({"trusted_folders":[1]})").has_value());
}

TEST(CopilotProjects, TrustedFolderMatchingTakesWholeComponentsAndTheMostSpecific) {
    tessaroke::testing::TempHome home;
    const std::string h = home.root().string();
    struct Case {
        std::vector<std::string> trusted;
        std::string candidate;
        std::optional<std::string> project;
        std::string cwd;
    };
    // A match ends at a path separator, so /app does not hold /app2/x, and the longest matching
    // folder wins whatever its place in the list. "/" has no last component to name a project, so
    // alone it gives no match, yet it does not hide "/x" beside it. "~" is expanded on both sides
    // before comparing.
    const Case cases[] = {
        {{"~/src"}, h + "/src/app/main.c", "src", h + "/src"},
        {{h + "/src", h + "/src/app"}, h + "/src/app/x", "app", h + "/src/app"},
        {{h + "/app"}, h + "/app2/x", std::nullopt, ""},
        {{"/"}, "/x/y", std::nullopt, ""},
        {{"/", "/x"}, "/x/y", "x", "/x"},
        {{"~/src"}, "~/src/x", "src", h + "/src"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate);
        const auto match = parser::match_trusted_folder_with_cwd(c.candidate, c.trusted);
        // A hard assertion, because the fields below are read from both optionals once the match
        // is known to exist.
        ASSERT_EQ(match.has_value(), c.project.has_value());
        if (match) {
            EXPECT_EQ(match->project_name, *c.project);
            // The working folder returned is the trusted folder itself, not the candidate:
            // /src/app/main.c under ~/src gives /src.
            EXPECT_EQ(match->cwd, c.cwd);
        }
    }
}

// Gives each test its own home and small builders for log lines. Every builder returns a whole
// line with its line end, so logs are made by joining them, and tests that need a torn tail cut or
// append text by hand.
class CopilotSessionTest : public ::testing::Test {
protected:
    Path copilot() const { return home_.root() / ".copilot"; }
    Path folder_log(const std::string& id) const { return copilot() / "session-state" / id / "events.jsonl"; }

    // The context is pasted inside the data object after startTime, so it must be empty or begin
    // with a comma. startTime is 10:00 at +02:00, the same instant as the 08:00Z timestamp, which
    // shows up any code that drops the offset. The sessionId differs from every folder name used
    // here, so a test can tell which of the two was taken.
    static std::string start(const std::string& context = "") {
        return R"({"type":"session.start","id":"e1","timestamp":"2025-01-01T08:00:00Z","parentId":null,"data":{"sessionId":"from-data","version":1,"producer":"copilot-agent","copilotVersion":"1.0.62","startTime":"2025-01-01T10:00:00+02:00")" +
               context + "}}\n";
    }
    // The command goes into a JSON string without escaping, so it must hold no quotes or
    // backslashes.
    static std::string tool(const std::string& command) {
        return R"({"type":"tool.execution_start","id":"e3","timestamp":"2025-01-01T08:00:01Z","data":{"toolCallId":"c1","toolName":"bash","arguments":{"command":")" +
               command + R"("}}})" "\n";
    }
    // The default time lies 1.5 seconds after the start line, which gives the 1500 ms that the
    // duration check expects.
    static std::string last(const std::string& time = "2025-01-01T08:00:01.5Z") {
        return R"({"type":"user.message","id":"e9","timestamp":")" + time + R"(","data":{"content":"bye"}})" "\n";
    }

    // Builds a new parser for each call, so no parser object carries state from one log to the
    // next within a test.
    Result<parser::ParsedSession> parse(const Path& log) const { return parser::CopilotParser(copilot()).parse_session(log); }

    tessaroke::testing::TempHome home_;
};

TEST_F(CopilotSessionTest, WorkingFolderComesFromTheLogThenWorkspaceThenTrustedFolders) {
    const std::string h = home_.root().string();
    write_file(copilot() / "config.json", "// managed\n{\"trustedFolders\":[\"~/src\"]}");

    // Stated in the start event: the most specific trusted folder holding it names the project.
    write_file(folder_log("s-ctx"), start(R"(,"context":{"cwd":")" + h + R"(/src/app/sub"})") + last());
    auto stated = parse(folder_log("s-ctx"));
    ASSERT_TRUE(stated.has_value()) << stated.error();
    // The id comes from the folder that holds events.jsonl, not from the "from-data" in the start
    // event.
    EXPECT_EQ(stated->session_id, "s-ctx");
    // A stated folder is kept in full while the trusted folder above it only lends its name. When
    // the folder is guessed from tool paths, further down, the working folder is the trusted one
    // itself.
    EXPECT_EQ(stated->cwd, h + "/src/app/sub");
    EXPECT_EQ(stated->project_name, "src");

    // From workspace.yaml beside the log; a folder outside every trusted one names itself.
    write_file(folder_log("s-yaml"), start() + last());
    // The start event here has no context, which is what lets the workspace file decide.
    write_file(folder_log("s-yaml").parent_path() / "workspace.yaml", "id: s-yaml\ncwd: /w/other\nsummary_count: 0\n");
    auto yaml = parse(folder_log("s-yaml"));
    ASSERT_TRUE(yaml.has_value()) << yaml.error();
    EXPECT_EQ(yaml->cwd, "/w/other");
    EXPECT_EQ(yaml->project_name, "other");

    // Only the tools' paths: the second token of the command matches at a component boundary.
    write_file(copilot() / "session-state" / "flat.jsonl", start() + tool("cd " + h + "/src/app && make") + last());
    auto guessed = parse(copilot() / "session-state" / "flat.jsonl");
    ASSERT_TRUE(guessed.has_value()) << guessed.error();
    // A log lying directly in session-state takes its id from the file name without the extension.
    EXPECT_EQ(guessed->session_id, "flat");
    EXPECT_EQ(guessed->cwd, h + "/src");
    EXPECT_EQ(guessed->project_name, "src");
    // Times: the start's offset is applied; the last line ends the session.
    ASSERT_TRUE(guessed->start_time && guessed->end_time);
    // 08:00:01.5Z less 10:00+02:00, which is 08:00:00Z, leaves 1500 ms.
    EXPECT_EQ(guessed->duration_ms, 1500);

    // Nothing points anywhere: the fallback project and no working folder.
    write_file(copilot() / "session-state" / "none.jsonl", start() + tool("make") + last());
    // The trusted folder is still configured, but "make" has no path that could match it.
    auto none = parse(copilot() / "session-state" / "none.jsonl");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->project_name, "copilot-sessions");
    EXPECT_FALSE(none->cwd.has_value());
}

// The log holds the start, a broken line, a line of NUL bytes, an empty line, a good line and an
// unfinished record. Only the broken line is worth a warning: padding and blank lines are passed
// over quietly, and the unfinished record may still be completed.
TEST_F(CopilotSessionTest, ABadMiddleLineIsLeftOutAndAnUnterminatedTailWaits) {
    const Path log = folder_log("s1");
    write_file(log, start(R"(,"context":{"cwd":"/w/app"})") + "{not json\n" + std::string(3, '\0') + "\n\n" + last() +
                        R"({"type":"user.message","id":"torn")");
    auto session = parse(log);
    ASSERT_TRUE(session.has_value()) << session.error();
    // The start line and the last complete one; the torn tail is not there yet.
    EXPECT_EQ(std::count(session->canonical_content.begin(), session->canonical_content.end(), '\n'), 1);
    EXPECT_EQ(session->canonical_content.find("torn"), std::string::npos);
    const auto warnings = tessaroke::testing::log_lines(tessaroke::testing::log_file(home_.root(), "github-copilot"));
    // Exactly one, so neither the padding nor the torn tail was reported. The number in the
    // message counts physical lines from 1.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, "WARN");
    EXPECT_NE(warnings[0].message.find("line 2 of"), std::string::npos) << warnings[0].message;
}

// The tokens of a canonical transcript as the analytics add them up: each line's usage once.
struct Totals {
    // The expected values in the tests are written as positional lists, so the order of these
    // fields must match them; a field put in the middle shifts every list.
    std::uint64_t input = 0, output = 0, cache_read = 0;
    std::string first_time;
    std::vector<std::string> uuids;
    std::size_t thinking = 0, summaries = 0;
    // Compares every field, the ids in their order included, so a dropped, repeated or reordered
    // line fails even where the sums agree.
    bool operator==(const Totals&) const = default;
};
// Reads one JSON object per line. A malformed line or a missing uuid, message or content throws,
// which fails the calling test instead of skewing a sum.
Totals totals_of(const std::string& content) {
    Totals totals;
    std::size_t from = 0;
    while (from < content.size()) {
        std::size_t end = content.find('\n', from);
        // The last line may lack a line end; its end is then the end of the text, and the next
        // start lies past it, which stops the loop.
        end = end == std::string::npos ? content.size() : end;
        const auto line = nlohmann::json::parse(content.substr(from, end - from));
        from = end + 1;
        if (totals.uuids.empty()) {
            totals.first_time = line.at("timestamp");
        }
        totals.uuids.push_back(line.at("uuid"));
        const auto& message = line.at("message");
        // Lines without usage are normal, and a count absent from a usage object adds 0.
        if (const auto usage = message.find("usage"); usage != message.end()) {
            totals.input += usage->value("input_tokens", 0u);
            totals.output += usage->value("output_tokens", 0u);
            totals.cache_read += usage->value("cache_read_input_tokens", 0u);
        }
        // Content is either a plain string or an array of blocks, and only the array can hold
        // thinking.
        if (message.at("content").is_array()) {
            for (const auto& block : message.at("content")) {
                totals.thinking += block.at("type") == "thinking";
            }
        }
        // The key is tested first because indexing a const JSON object with a missing key is
        // undefined, and the object check keeps value() from throwing on a null.
        totals.summaries += line.contains("providerMetadata") && line["providerMetadata"].is_object() &&
                            line["providerMetadata"].value("isCompactSummary", false);
    }
    return totals;
}

// Fills the folder placeholder in a stored log, so a test chooses the working folder that the
// fixture states.
std::string fixture(const std::string& name, const std::string& cwd) {
    return tessaroke::testing::replace_all(
        tessaroke::testing::read_file(Path(TESSAROKE_FIXTURES) / "copilot" / name), "@CWD@", cwd);
}

TEST_F(CopilotSessionTest, EveryTokenIsCountedOnceAndAForkCountsOnlyItsOwn) {
    // A log resumed once: the first segment's messages had no counts of their own, so its
    // shutdown's output counts; the second segment's messages did, so only its input does.
    const std::string resumed =
        start(R"(,"context":{"cwd":"/w/app"})") +
        R"({"type":"assistant.message","id":"a1","timestamp":"2025-01-01T08:00:01Z","data":{"content":"one"}}
{"type":"session.shutdown","id":"s1","timestamp":"2025-01-01T08:00:02Z","data":{"modelMetrics":{"m":{"usage":{"inputTokens":100,"outputTokens":7,"cacheReadTokens":40}}}}}
{"type":"session.resume","id":"r1","timestamp":"2025-01-01T09:00:00Z","data":{"eventCount":3}}
{"type":"assistant.message","id":"a2","timestamp":"2025-01-01T09:00:01Z","data":{"content":"two","outputTokens":5}}
{"type":"session.shutdown","id":"s2","timestamp":"2025-01-01T09:00:02Z","data":{"modelMetrics":{"m":{"usage":{"inputTokens":200,"outputTokens":5,"cacheReadTokens":60}}}}}
)";
    // The same as today's tool writes it: a record per model call, whose input holds the cache
    // reads and writes, and a second shutdown whose totals hold the first run's too. The first
    // reply's count was on its line before the first record came.
    const std::string recorded =
        start(R"(,"context":{"cwd":"/w/app"})") +
        R"({"type":"assistant.message","id":"a1","timestamp":"2025-01-01T08:00:01Z","data":{"content":"one","outputTokens":10}}
{"type":"session.usage_record","id":"u1","timestamp":"2025-01-01T08:00:01Z","data":{"usage":{"model":"m","inputTokens":1000,"outputTokens":10,"cacheReadTokens":600,"cacheWriteTokens":100}}}
{"type":"session.shutdown","id":"s1","timestamp":"2025-01-01T08:00:02Z","data":{"modelMetrics":{"m":{"usage":{"inputTokens":1000,"outputTokens":10,"cacheReadTokens":600,"cacheWriteTokens":100}}}}}
{"type":"session.resume","id":"r1","timestamp":"2025-01-01T09:00:00Z","data":{"eventCount":4}}
{"type":"session.usage_record","id":"u2","timestamp":"2025-01-01T09:00:01Z","data":{"usage":{"model":"m","inputTokens":2000,"outputTokens":20,"cacheReadTokens":1500,"cacheWriteTokens":0}}}
{"type":"assistant.message","id":"a2","timestamp":"2025-01-01T09:00:01Z","data":{"content":"two","outputTokens":20}}
{"type":"session.shutdown","id":"s2","timestamp":"2025-01-01T09:00:02Z","data":{"modelMetrics":{"m":{"usage":{"inputTokens":3000,"outputTokens":30,"cacheReadTokens":2100,"cacheWriteTokens":100}}}}}
)";
    // Input is counted without its cached part. Resumed: (100 - 40) + (200 - 60) = 200 input, 40 +
    // 60 = 100 cache reads, and output 7 from the first shutdown plus 5 from the second reply =
    // 12.
    struct Case {
        const char* name;
        std::string log;
        Totals expected;
        std::int64_t duration_ms;
    };
    // With usage records, cache writes come off the input too: (1000 - 600 - 100) + (2000 - 1500 -
    // 0) = 800. Output is 10 + 20 = 30 and cache reads 600 + 1500 = 2100; adding the shutdowns as
    // well would count these again. One event can give several canonical lines, hence ids such as
    // e7_thinking before e7.
    const Case cases[] = {
        {"usage, reasoning and a compaction", fixture("usage.jsonl", "/w/app"),
         {35071, 2848, 151738, "2026-06-30T10:00:00.000Z", {"e1", "e2", "e3", "e4", "toolu_01", "e6_result", "e7_thinking", "e7", "e8", "e8_summary", "e9", "e10", "e11"}, 2, 1},
         300000},
        // The copies of the parent's history (old times, before the fork's note) are left out,
        // and the start copied with its old time takes the fork's own.
        {"fork", fixture("fork.jsonl", "/w/app"), {0, 50, 0, "2026-07-01T09:00:00.000Z", {"e1", "f0", "f1", "f2"}, 0, 0}, 9000},
        {"resumed", resumed, {200, 12, 100, "2025-01-01T08:00:00Z", {"e1", "a1", "s1", "r1", "a2", "s2"}, 0, 0}, 3602000},
        {"resumed, with usage records", recorded,
         {800, 30, 2100, "2025-01-01T08:00:00Z", {"e1", "a1", "u1", "s1", "r1", "u2", "a2", "s2"}, 0, 0}, 3602000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the session folder, so names must be unique and usable in a
        // path.
        write_file(folder_log(c.name), c.log);
        auto session = parse(folder_log(c.name));
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_EQ(totals_of(session->canonical_content), c.expected);
        EXPECT_EQ(session->duration_ms, c.duration_ms);
    }
}

// Sessions the tool itself wrote against a scripted model: the sums are what the model sent, a
// command that exited with 1 is an error, and the reply the model failed is shown with its reason.
TEST_F(CopilotSessionTest, RecordedSessionsCountWhatTheModelSent) {
    const Path home = Path(TESSAROKE_FIXTURES) / "recorded" / "copilot";
    // The sessions object is copied out here, since the parsed document around it is gone at the
    // end of the statement.
    const auto expected = nlohmann::json::parse(tessaroke::testing::read_file(home / "expected.json")).at("sessions");
    for (const auto& [id, sums] : expected.items()) {
        SCOPED_TRACE(id);
        // The parser is rooted in the stored fixture's own .copilot folder, not in the temporary
        // home.
        auto session = parser::CopilotParser(home / ".copilot").parse_session(home / ".copilot/session-state" / id / "events.jsonl");
        ASSERT_TRUE(session.has_value()) << session.error();
        const Totals totals = totals_of(session->canonical_content);
        // The recorded input includes the cache reads, while the canonical input leaves them out,
        // so they are taken off before comparing. Both are unsigned, so the recorded input must be
        // at least as large as its cache reads.
        EXPECT_EQ(totals.input, sums.at("input").get<std::uint64_t>() - sums.at("cache_read").get<std::uint64_t>());
        EXPECT_EQ(totals.output, sums.at("output").get<std::uint64_t>());
        EXPECT_EQ(totals.cache_read, sums.at("cache_read").get<std::uint64_t>());
        const std::string& text = session->canonical_content;
        // The error texts are looked for only in sessions that had a failed request; the others
        // get the sum checks alone.
        if (sums.at("failed_requests").get<int>() > 0) {
            EXPECT_NE(text.find(R"("content":"Failed to get response from the AI model)"), std::string::npos);
            EXPECT_NE(text.find(R"("copilot_type":"session.error","error":{)"), std::string::npos);
        }
        const auto& scenarios = sums.at("scenarios");
        if (std::find(scenarios.begin(), scenarios.end(), "shell-fail") != scenarios.end()) {
            EXPECT_NE(text.find(R"("is_error":true)"), std::string::npos);
        }
    }
}

// The note by itself must not mark a log as a fork. Both events before it are kept, and neither is
// older than the session's start time.
TEST_F(CopilotSessionTest, AForkNoteInAnOrdinaryLogDropsNothing) {
    // The parent is told of its fork too; everything before that note is its own.
    const std::string log = start(R"(,"context":{"cwd":"/w/app"})") + last("2025-01-01T08:00:01Z") +
                            R"({"type":"session.info","id":"i1","timestamp":"2025-01-01T08:00:02Z","data":{"infoType":"fork","message":"Forked this session into x"}})" "\n";
    write_file(folder_log("parent"), log);
    EXPECT_EQ(totals_of(parse(folder_log("parent")).value().canonical_content).uuids,
              (std::vector<std::string>{"e1", "e9", "i1"}));
}

TEST_F(CopilotSessionTest, AFinishedLogsUnterminatedLastLineIsReadWhenWhole) {
    const std::string h = home_.root().string();
    write_file(copilot() / "config.json", "{\"trustedFolders\":[\"~/src\"]}");
    std::string log = start() + tool("cat " + h + "/src/app/a.c");
    log.pop_back();  // the only line naming a folder has no line end
    write_file(folder_log("s1"), log);
    // The tool line is the only source of a folder here, so finding the working folder proves that
    // the unterminated line was read.
    auto session = parse(folder_log("s1"));
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->cwd, h + "/src");
    // A tool call's canonical line carries the call id c1, not the event id e3.
    EXPECT_NE(session->canonical_content.find(R"("uuid":"c1")"), std::string::npos);

    // A follower of the log still waits for the line end.
    auto followed = parser::CopilotParser(copilot()).parse_content(folder_log("s1"), log);
    ASSERT_TRUE(followed.has_value());
    EXPECT_FALSE(followed->session.cwd.has_value());
    // The consumed count stops just after the last line end, so a later read can start at the
    // waiting line and see it from its first byte.
    EXPECT_EQ(followed->consumed, log.rfind('\n') + 1);
}

TEST_F(CopilotSessionTest, ALogConvertedInPiecesIsWhatTheWholeReadingGives) {
    const std::string h = home_.root().string();
    const std::string ctx = R"(,"context":{"cwd":"/w/app"})";
    // Ends inside an open string; each use adds the content and then the closing quote and braces.
    const std::string user = R"({"type":"user.message","id":"u","timestamp":"2025-01-01T08:00:01Z","data":{"content":")";
    // Canonical text of several MB, handed on in more than one run and read in many pieces.
    std::string large = start(ctx);
    // The size is tested before each append, so the log ends just above 9 MiB. The running number
    // keeps the lines distinct although they share one id.
    for (int i = 0; large.size() < (9u << 20); ++i) {
        large += user + std::to_string(i) + " " + std::string(3000, 'x') + "\"}}\n";
    }
    const std::string fork = fixture("fork.jsonl", "/w/app");
    struct Case {
        const char* name;
        std::string log;
        // True where the piecewise reading must give up and hand back an empty result, as for a
        // fork or a start event that cannot be read.
        bool whole;  // must be read whole after all
        std::size_t warnings = 0;
        std::string yaml = "";
    };
    // The case called a torn tail ends in complete JSON without a line end, so it is left alone
    // when waiting and taken when finished. Its expected text is therefore not fixed here but
    // comes from the whole reading under the same setting.
    const Case cases[] = {
        {"usage", fixture("usage.jsonl", "/w/app"), false},
        {"before the start, a bad line, padding and a torn tail",
         last() + start(ctx) + "{not json\n" + std::string(3, '\0') + "\n\n" + last() + user + "torn\"}}", false, 1},
        {"a whole unterminated last line", start(ctx) + last().substr(0, last().size() - 1), false},
        {"workspace", start() + last(), false, 0, "id: w\ncwd: /w/other\n"},
        {"no folder and no trusted one", start() + tool("make") + last(), false},
        {"large", large, false},
        {"fork", "{bad\n" + fork, true, 1},
        {"bad start", R"({"type":"session.start","id":"e","timestamp":"t","data":"x"})" "\n" + last(), true},
    };
    for (const auto tail : {parser::Tail::Wait, parser::Tail::TakeIfWhole}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tail == parser::Tail::Wait ? ", waiting" : ", finished"));
            const Path log = folder_log("s");
            // All cases share one folder, so it is emptied first; otherwise the workspace file of
            // one case would give its working folder to the next.
            std::filesystem::remove_all(log.parent_path());
            write_file(log, c.log);
            if (!c.yaml.empty()) {
                write_file(log.parent_path() / "workspace.yaml", c.yaml);
            }
            const parser::CopilotParser reader(copilot());
            std::string text;
            std::optional<parser::ParsedSession> opened;
            parser::CopilotParser::LineSink sink;
            // Keeps a copy of the session as it stood when the output was opened, to compare with
            // the final one.
            sink.open = [&](const parser::ParsedSession& session) -> Result<bool> {
                opened = session;
                return true;
            };
            sink.write = [&](std::string_view piece) -> Result<void> {
                text += piece;
                return {};
            };
            auto fd = tessaroke::common::open_regular_file(log);
            ASSERT_TRUE(fd.has_value());
            const Path warnings = tessaroke::testing::log_file(home_.root(), "github-copilot");
            // Removes the warnings of earlier cases, so the count below belongs to this case
            // alone.
            std::filesystem::remove(warnings);
            // Passed to both readings in turn, so that the second does not report a bad line the
            // first has already reported. The fork case depends on it: both readings meet "{bad",
            // yet one warning is expected.
            std::size_t reported = 0;
            auto streamed = reader.convert_in_pieces(log, fd->fd, tail, sink, reported);
            ASSERT_TRUE(streamed.has_value()) << streamed.error();
            // What must be read whole is read so, its errors worded there.
            auto whole = reader.parse_content(log, c.log, tail, reported);
            // Two layers: the outer result tells of a failure, the inner optional is empty when
            // the log has to be read whole.
            EXPECT_EQ(!streamed->has_value(), c.whole);
            // Every unreadable line is reported once, whichever way the log was read.
            EXPECT_EQ(tessaroke::testing::log_lines(warnings).size(), c.warnings);
            // Leaves before the whole reading is required to succeed, because the bad start is an
            // error there as well.
            if (!*streamed) {
                continue;
            }
            ASSERT_TRUE(whole.has_value()) << whole.error();
            const auto& got = **streamed;
            EXPECT_EQ(text, whole->session.canonical_content);
            EXPECT_EQ(got.canonical_bytes, text.size());
            EXPECT_EQ(got.progress.consumed, whole->consumed);
            EXPECT_EQ(got.progress.lines, whole->lines);
            // The head is the first kEdgeBytes of the consumed part and the guard its last
            // kEdgeBytes. When less than that was consumed, both are the entire consumed part; an
            // unread tail is in neither.
            EXPECT_EQ(got.head, c.log.substr(0, std::min<std::size_t>(parser::kEdgeBytes, whole->consumed)));
            const std::size_t edge = std::min<std::size_t>(parser::kEdgeBytes, whole->consumed);
            EXPECT_EQ(got.guard, c.log.substr(whole->consumed - edge, edge));
            ASSERT_TRUE(opened.has_value());
            // Identity, place and start time must already be right when the sink is opened, before
            // any text is written. The as_const gives both pointers one type, which a braced list
            // in a range-for needs.
            for (const parser::ParsedSession* session : {&got.progress.session, &std::as_const(*opened)}) {
                EXPECT_EQ(session->session_id, whole->session.session_id);
                EXPECT_EQ(session->project_name, whole->session.project_name);
                EXPECT_EQ(session->cwd, whole->session.cwd);
                EXPECT_EQ(session->start_time, whole->session.start_time);
            }
            // The end and the duration depend on the last line, so only the final session can be
            // held to them.
            EXPECT_EQ(got.progress.session.end_time, whole->session.end_time);
            EXPECT_EQ(got.progress.session.duration_ms, whole->session.duration_ms);
            EXPECT_EQ(got.progress.conversion.segment_has_output, whole->conversion.segment_has_output);
        }
    }

    // A place that only the tool events tell needs all of them first.
    write_file(copilot() / "config.json", "{\"trustedFolders\":[\"~/src\"]}");
    write_file(folder_log("guess"), start() + tool("cat " + h + "/src/app/a.c") + last());
    auto fd = tessaroke::common::open_regular_file(folder_log("guess"));
    ASSERT_TRUE(fd.has_value());
    std::size_t reported = 0;
    parser::CopilotParser::LineSink refuse;
    // Fails if called, which would turn the result into an error; the parser has to withdraw
    // before it opens the sink. The write side is left unset because no text may come.
    refuse.open = [](const parser::ParsedSession&) -> Result<bool> { return fail("opened"); };
    auto guessed = parser::CopilotParser(copilot()).convert_in_pieces(folder_log("guess"), fd->fd, parser::Tail::Wait,
                                                                      refuse, reported);
    ASSERT_TRUE(guessed.has_value()) << guessed.error();
    EXPECT_FALSE(guessed->has_value());
}

TEST_F(CopilotSessionTest, Failures) {
    // Lines of white space count as no events, which is a different error from a log that has
    // events but no start.
    write_file(folder_log("blank"), "\n  \n");
    EXPECT_EQ(parse(folder_log("blank")).error(), "No events found in session file");
    write_file(folder_log("nostart"), last());
    EXPECT_EQ(parse(folder_log("nostart")).error(), "No session.start event found");
    write_file(folder_log("badstart"), R"({"type":"session.start","id":"e","timestamp":"t","data":"x"})" "\n");
    // Searching backwards from position 0 is a prefix test; the detail after the prefix is left
    // open.
    EXPECT_EQ(parse(folder_log("badstart")).error().rfind("Failed to parse session.start data: ", 0), 0u);
    EXPECT_EQ(parse(folder_log("missing")).error().rfind("Failed to read session file: ", 0), 0u);
}

TEST_F(CopilotSessionTest, ProjectListing) {
    std::filesystem::create_directories(copilot() / "session-state");
    // No trusted folder: the session folder is the one pseudo-project.
    auto pseudo = utils::scan_projects("");
    ASSERT_TRUE(pseudo.has_value()) << pseudo.error();
    ASSERT_EQ(pseudo->size(), 1u);
    EXPECT_EQ((*pseudo)[0].name, "copilot-sessions");
    EXPECT_EQ((*pseudo)[0].path, (copilot() / "session-state").string());

    // Trusted folders from both files, in file order, existing or not; "/" gives no project.
    std::filesystem::create_directories(home_.root() / "src" / "app");
    write_file(copilot() / "config.json", R"({"trusted_folders":["~/src/app","/"]})");
    write_file(copilot() / "settings.json", "// user settings\n{\"trustedFolders\":[\"/tmp/gone-for-good\"]}");
    // Three folders are configured and two projects come back. config.json is read before
    // settings.json, and gone-for-good is listed although no such folder was made.
    auto listed = utils::scan_projects("~/.copilot");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "app");
    EXPECT_EQ((*listed)[1].name, "gone-for-good");

    // With the default folder gone too, nothing is left to fall back on. The error repeats the
    // path as it was given, with "~" unexpanded.
    std::filesystem::remove_all(copilot());
    EXPECT_EQ(utils::scan_projects("~/missing").error(), "GitHub Copilot home directory not found. Tried: ~/missing");
}

}  // namespace
}  // namespace tessaroke::providers::copilot
