/*
 * Builds small Codex rollouts as text, converts them whole and checks what the canonical file then
 * holds. Small builders make single records, a test joins them behind a header, and convert_text
 * writes the result into the fixture home, converts it and reduces the canonical file to short
 * summaries and a sum of input tokens. The case tables compare these with what is expected, and so
 * pin which records become lines and whose usage counts. Two tests go other ways: one adds up the
 * usage of recorded rollouts against a JSON file, the other reads headers alone for their git
 * facts.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/codex/codex_fixture.h"
#include "providers/codex/converter_utils.h"
#include "common/text.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/git_facts.h"
#include "providers/common/session_info.h"

namespace tessaroke::providers::codex::converter_utils {
namespace {

using json = nlohmann::json;

// The id names the rollout file, the lock and the canonical file. The headers below spell it out
// again inside raw strings, so a change here has to be made there too.
constexpr std::string_view kId = "0199dddd-1111-7222-8333-444455556666";

// One canonical line in short: "user:fix the test", "assistant:[tool_use shell]", "meta:...".
std::string summary_of(const json& line) {
    // at() throws when a field is missing, so a canonical line without a message or content fails
    // the test instead of giving an empty summary.
    const json& content = line.at("message").at("content");
    std::string text;
    if (content.is_string()) {
        text = content.get<std::string>();
    } else {
        // Of a block only the type and name are shown. The text of a reasoning block or a tool
        // result is therefore not compared: such lines read "assistant:[thinking]" or
        // "user:[tool_result]" whatever they hold.
        for (const auto& block : content) {
            text += "[" + block.at("type").get<std::string>();
            if (block.contains("name")) {
                text += " " + block.at("name").get<std::string>();
            }
            text += "]";
        }
    }
    return line.at("type").get<std::string>() + ":" + text;
}

struct Converted {
    std::vector<std::string> lines;  // summaries, meta lines without text left out
    std::uint64_t input_tokens = 0;  // of every usage written
    // The first canonical line whole, for the fields a summary leaves out, such as the timestamp
    // and the branch.
    json first;
};

// Converts one rollout text from nothing. The path is the same at each call, so a test may run
// many cases in one home: each overwrites the rollout of the case before, and the conversion
// replaces its canonical file.
Converted convert_text(const test::FixtureHome& home, const std::string& rollout) {
    const auto path = home.codex() / "sessions/2025/10/05" / ("rollout-2025-10-05T10-00-00-" + std::string(kId) + ".jsonl");
    // filled() puts the home's own paths in for marks such as @CWD@, so the texts below can stay
    // constants.
    test::write_file(path, home.filled(rollout));
    // Named so that it lives to the end of the function: the lock covers the conversion and the
    // reading back of its file.
    const auto writing = common::canonical_sink::lock_session_writes("codex", kId);
    const auto converted = convert_rollout(path, kId, LineLog::Scan);
    EXPECT_TRUE(converted.has_value()) << converted.error();
    Converted out;
    const std::string text = test::read_file(home.canonical(kId));
    for (const auto line : tessaroke::common::split_lines(text)) {
        const json value = json::parse(line);
        if (out.first.is_null()) {
            out.first = value;
        }
        // Only some messages carry a usage, and one without input_tokens adds 0.
        if (const auto usage = value.at("message").find("usage"); usage != value.at("message").end()) {
            out.input_tokens += usage->value("input_tokens", 0u);
        }
        const std::string summary = summary_of(value);
        // A meta line whose content is an empty string or an empty array sums up to just "meta:".
        // Leaving it out spares the expected lists the lines that say nothing.
        if (summary != "meta:") {
            out.lines.push_back(summary);
        }
    }
    return out;
}

// The session starts at 10:00:00.000 and the builders below stamp their records within the same
// minute. The line feed at the end lets a body be joined on directly.
constexpr const char* kHeader =
    R"({"timestamp":"2025-10-05T10:00:00.000Z","type":"session_meta","payload":{"id":"0199dddd-1111-7222-8333-444455556666","timestamp":"2025-10-05T10:00:00.000Z","cwd":"@CWD@","originator":"codex_desktop"}})"
    "\n";

// The time is given as seconds and milliseconds: "01.000" becomes 2025-10-05T10:00:01.000Z. The
// payload is pasted in as it stands and has to be valid JSON.
std::string item(const char* at, const std::string& payload) {
    return std::string(R"({"timestamp":"2025-10-05T10:00:)") + at + R"(Z","type":"response_item","payload":)" + payload + "}\n";
}
std::string event(const char* at, const std::string& payload) {
    return std::string(R"({"timestamp":"2025-10-05T10:00:)") + at + R"(Z","type":"event_msg","payload":)" + payload + "}\n";
}
// The same prompt can stand in a rollout as this item, as the event of prompt_event, or as both.
// The text is not escaped, so a quote or a backslash in it would break the record.
std::string prompt_item(const char* at, const char* text) {
    return item(at, std::string(R"({"type":"message","role":"user","content":[{"type":"input_text","text":")") + text + R"("}]})");
}
std::string prompt_event(const char* at, const char* text) {
    return event(at, std::string(R"({"type":"user_message","message":")") + text + R"("})");
}
std::string reply(const char* at, const char* text) {
    return item(at, std::string(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")") + text + R"("}]})");
}

// An item and an event with the same words one millisecond apart are one prompt, in either order.
// The words alone don't decide it: "again" at 01.000 and at 03.000, with a reply between them, are
// two prompts. In the image case the data is only a few bytes long, which rounds to 0.0 KB.
TEST(CodexRollout, PromptsAreKeptOnceWhicheverRecordHoldsThem) {
    test::FixtureHome home;
    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"only as events, with an image",
         event("01.000", R"({"type":"user_message","message":"fix it","images":["data:image/png;base64,iVBORw0KGgo="]})") +
             reply("02.000", "done"),
         {"meta:Session started", "user:fix it\n[Image: image/png, 0.0 KB]", "assistant:done"}},
        {"item then event", prompt_item("01.000", "fix it") + prompt_event("01.001", "fix it") + reply("02.000", "done"),
         {"meta:Session started", "user:fix it", "assistant:done"}},
        {"event then item", prompt_event("01.000", "fix it") + prompt_item("01.001", "fix it") + reply("02.000", "done"),
         {"meta:Session started", "user:fix it", "assistant:done"}},
        {"the same words again in a later turn",
         prompt_item("01.000", "again") + prompt_event("01.001", "again") + reply("02.000", "ok") +
             prompt_item("03.000", "again") + prompt_event("03.001", "again"),
         {"meta:Session started", "user:again", "assistant:ok", "user:again"}},
        // The injected context before the prompt is meta; its event is not a prompt either.
        {"injected context",
         item("00.500", R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions instructions>x</permissions instructions>"}]})") +
             prompt_item("00.600", "<environment_context><cwd>/src</cwd></environment_context>") +
             prompt_event("00.601", "<environment_context><cwd>/src</cwd></environment_context>") +
             prompt_item("01.000", "real"),
         {"meta:Session started", "meta:<permissions instructions>x</permissions instructions>",
          "meta:<environment_context><cwd>/src</cwd></environment_context>", "user:real"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_text(home, kHeader + c.body).lines, c.lines) << c.name;
    }
}

// A rollback counts turns back from the end and takes out all that came since the earliest of them
// began, then leaves a meta line of its own. Of the turns one, two and three, num_turns 1 takes
// out three, and 9 takes out all of them but not the session's start. A rollback that names no
// number takes out nothing, yet its meta line is still written.
TEST(CodexRollout, ARollbackTakesItsTurnsOut) {
    test::FixtureHome home;
    // The third turn ends in a tool call and its output. The output becomes a canonical line of
    // type user but is no prompt, so rolling back one turn has to take out "three", the call and
    // the result together.
    const std::string turns = prompt_item("01.000", "one") + prompt_event("01.001", "one") + reply("02.000", "r1") +
                              prompt_item("03.000", "two") + reply("04.000", "r2") + prompt_item("05.000", "three") +
                              item("05.500", R"({"type":"function_call","name":"shell","arguments":"{}","call_id":"c1"})") +
                              item("05.600", R"({"type":"function_call_output","call_id":"c1","output":"x"})");
    // In the case of two rollbacks the first takes out three, then "four" is asked, and the
    // second, of 2 turns, takes out four and two. The first rollback's meta line lies after the
    // start of turn two and goes with it, so a single one is left.
    const struct {
        const char* name;
        std::string rest;
        std::vector<std::string> lines;
    } cases[] = {
        {"one turn", event("06.000", R"({"type":"thread_rolled_back","num_turns":1})") + prompt_item("07.000", "four"),
         {"meta:Session started", "user:one", "assistant:r1", "user:two", "assistant:r2", "meta:Conversation rolled back",
          "user:four"}},
        {"more turns than there are", event("06.000", R"({"type":"thread_rolled_back","num_turns":9})"),
         {"meta:Session started", "meta:Conversation rolled back"}},
        {"two rollbacks", event("06.000", R"({"type":"thread_rolled_back","num_turns":1})") + prompt_item("07.000", "four") +
                              event("08.000", R"({"type":"thread_rolled_back","num_turns":2})"),
         {"meta:Session started", "user:one", "assistant:r1", "meta:Conversation rolled back"}},
        // Found only once more than a piece of the file was converted: read again knowing it.
        {"after more than a megabyte", [&] {
             std::string filler;
             // The bound is 1.5 MiB, reached by fewer than 400 replies of a little over 4000
             // bytes. They come before the rollback and belong to turn three, so none of them may
             // be left in the expected lines.
             while (filler.size() < (3u << 20) / 2) {
                 filler += reply("05.700", std::string(4000, 'x').c_str());
             }
             return filler + event("06.000", R"({"type":"thread_rolled_back","num_turns":1})") +
                    prompt_item("07.000", "four");
         }(),
         {"meta:Session started", "user:one", "assistant:r1", "user:two", "assistant:r2", "meta:Conversation rolled back",
          "user:four"}},
        {"no turns named", event("06.000", R"({"type":"thread_rolled_back"})"),
         {"meta:Session started", "user:one", "assistant:r1", "user:two", "assistant:r2", "user:three",
          "assistant:[tool_use shell]", "user:[tool_result]", "meta:Conversation rolled back"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_text(home, kHeader + turns + c.rest).lines, c.lines) << c.name;
    }
}

// The fork's header here names no parent. The copy shows by the second session_meta, which has
// another id, and by its times: either a few milliseconds after the fork's header, or days before
// it. The fork's own records start nine seconds in.
TEST(CodexRollout, AForksCopyOfItsParentIsNotItsWork) {
    test::FixtureHome home;
    const std::string parent_header =
        R"({"timestamp":"2025-10-05T10:00:00.002Z","type":"session_meta","payload":{"id":"0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2025-10-02T09:14:03.488Z","cwd":"@OTHER@","originator":"codex_cli_rs"}})"
        "\n";
    // The parent's running total stands at 500 when the fork is made, and its last request took
    // 300.
    const std::string parent_count =
        R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":500},"last_token_usage":{"input_tokens":300}}})";
    // The total runs on from the parent's, from 500 to 540, so 40 tokens are the fork's. Counting
    // the copy too would give 340 by the last usages, or 540 by the total.
    const std::string own =
        prompt_item("09.000", "mine") + reply("10.000", "ok") +
        event("10.500", R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":540},"last_token_usage":{"input_tokens":40}}})");
    const struct {
        const char* name;
        std::string copy;
    } cases[] = {
        {"stamped at the fork", parent_header + prompt_item("00.003", "theirs") + reply("00.003", "old") +
                                    event("00.004", parent_count)},
        // Copied lines that keep the parent's own, older times.
        {"keeping the parent's times",
         parent_header +
             R"({"timestamp":"2025-10-02T09:14:09.021Z","type":"response_item","payload":{"type":"message","role":"user","content":"theirs"}})" "\n"
             R"({"timestamp":"2025-10-02T09:14:25.700Z","type":"event_msg","payload":)" + parent_count + "}\n"},
    };
    for (const auto& c : cases) {
        const auto converted = convert_text(home, kHeader + c.copy + own);
        EXPECT_EQ(converted.lines, (std::vector<std::string>{"meta:Session started", "user:mine", "assistant:ok"})) << c.name;
        EXPECT_EQ(converted.input_tokens, 40u) << c.name;
    }
}

// A fork made of the fixture's main session: its header names the parent, then the parent's
// records follow, stamped at the fork instant.
std::string fork_of(const test::FixtureHome& home, std::string_view parent, std::size_t copied) {
    std::string rollout =
        R"({"timestamp":"2025-10-05T10:00:00.000Z","type":"session_meta","payload":{"id":"0199dddd-1111-7222-8333-444455556666","forked_from_id":")" +
        std::string(parent) + R"(","timestamp":"2025-10-05T10:00:00.000Z","cwd":"@CWD@","originator":"codex_exec"}})" "\n";
    const std::string parent_rollout = test::read_file(home.main_rollout());
    for (const auto line : tessaroke::common::split_lines(parent_rollout)) {
        if (line.empty()) {
            continue;
        }
        // With exceptions turned off, a line that is no valid JSON gives a discarded value instead
        // of throwing.
        auto record = json::parse(line, nullptr, false);
        // The count is tested before it goes down, so copied = 6 lets six records through and
        // stops at the seventh. With npos it does not reach zero, and the whole parent is copied.
        // Empty lines were passed over above and don't count.
        if (record.is_discarded() || copied-- == 0) {
            break;  // the parent's torn last line, or as far as the fork copied
        }
        // The new time is 3 ms after the fork's header. dump() also writes the keys in sorted
        // order, so a copied line can differ from the parent's in its bytes as well as its time,
        // and has to be matched by what it holds.
        record["timestamp"] = "2025-10-05T10:00:00.003Z";
        rollout += record.dump() + "\n";
    }
    return rollout;
}

// The fork's own prompt comes 200 ms after its header, too close to the copy for a gap in time to
// tell them apart; the parent's file has to settle it. In the third case "not the parent's" even
// bears the copy's instant, 00.003, and is still kept. Where the parent is missing, the prompt
// comes two seconds in, so that the gap is enough.
TEST(CodexRollout, AForkWhoseParentIsOnDiskKeepsAPromptMadeAtOnce) {
    test::FixtureHome home;
    // Holds no token count, so any input tokens in the result could only come from the copied
    // records.
    const std::string own = prompt_item("00.200", "mine") + prompt_event("00.201", "mine") + reply("00.900", "ok");
    const std::vector<std::string> kept{"meta:Session started", "user:mine", "assistant:ok"};
    const struct {
        const char* name;
        std::string rollout;
        std::vector<std::string> lines;
    } cases[] = {
        {"the whole parent copied", fork_of(home, test::kMain, std::string::npos) + own, kept},
        {"its first turns copied", fork_of(home, test::kMain, 6) + own, kept},
        // Copied lines the parent does not hold are the fork's own from there on.
        {"a copy that parts from the parent",
         fork_of(home, test::kMain, 3) + prompt_item("00.003", "not the parent's") + own,
         {"meta:Session started", "user:not the parent's", "user:mine", "assistant:ok"}},
        // Without the parent at hand, the copy is the burst after the fork's header.
        {"the parent not on disk", fork_of(home, "0199eeee-1111-7222-8333-444455556666", 6) + prompt_item("02.000", "mine"),
         {"meta:Session started", "user:mine"}},
    };
    for (const auto& c : cases) {
        const auto converted = convert_text(home, c.rollout);
        EXPECT_EQ(converted.lines, c.lines) << c.name;
        EXPECT_EQ(converted.input_tokens, 0u) << c.name;  // the parent's counts are not the fork's
    }
}

// In this layout the header and the records stand bare, without type and payload around them, and
// only the header has a time. The record_type lines give no canonical line.
TEST(CodexRollout, TheOlderLayoutReadsAsTheSameSession) {
    test::FixtureHome home;
    const std::string rollout =
        R"({"id":"0199dddd-1111-7222-8333-444455556666","timestamp":"2025-07-20T13:20:47.060Z","instructions":null,"git":{"branch":"dev"}})" "\n"
        R"({"record_type":"state"})" "\n"
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n<cwd>@CWD@</cwd>\n</environment_context>"}]})" "\n"
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})" "\n"
        R"({"type":"reasoning","summary":[{"type":"summary_text","text":"thinking"}]})" "\n"
        R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"c1"})" "\n"
        R"({"record_type":"state"})" "\n";
    const auto converted = convert_text(home, rollout);
    // The \n in the raw strings above is a JSON escape; here it is a real line feed, as the text
    // reads once parsed.
    EXPECT_EQ(converted.lines,
              (std::vector<std::string>{"meta:Session started",
                                        "meta:<environment_context>\n<cwd>" + home.shop().string() + "</cwd>\n</environment_context>",
                                        "user:hi", "assistant:[thinking]", "assistant:[tool_use shell]"}));
    EXPECT_EQ(converted.first.at("timestamp"), "2025-07-20T13:20:47.060Z");
    EXPECT_EQ(converted.first.at("gitBranch"), "dev");
    // The header names no directory, and the one in the later context message is not carried back
    // to the first line.
    EXPECT_FALSE(converted.first.contains("cwd"));
}

// Rollouts Codex 0.177 wrote against a scripted model: each session's usage adds up to what
// the model sent (every reply once, its record beside its token count), and the command that
// failed is an error.
TEST(CodexRollout, RecordedSessionsCountWhatTheModelSent) {
    test::FixtureHome home;
    const auto recorded = std::filesystem::path(TESSAROKE_FIXTURES) / "recorded" / "codex";
    const json expected = json::parse(test::read_file(recorded / "expected.json"));
    // Counted over all the sessions, since the failed command is in only some of them; the usage
    // sums below start at zero for each session.
    std::size_t failed_results = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(recorded / ".codex" / "sessions")) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const auto id = session_id_from_name(entry.path());
        // Stops the test here, since the id is dereferenced from now on.
        ASSERT_TRUE(id.has_value()) << entry.path();
        const auto converted = convert_rollout(entry.path(), *id, LineLog::Scan);
        ASSERT_TRUE(converted.has_value()) << converted.error();
        std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
        const std::string canonical = test::read_file(converted->file.path);
        for (const auto text : tessaroke::common::split_lines(canonical)) {
            const json line = json::parse(text);
            const json& message = line.at("message");
            if (const auto usage = message.find("usage"); usage != message.end()) {
                // An input of 2430 tokens with 1996 of them read from the cache would stand here
                // as 434 and 1996; the check below adds them up again.
                input += usage->value("input_tokens", 0u);
                output += usage->value("output_tokens", 0u);
                cache_read += usage->value("cache_read_input_tokens", 0u);
                cache_write += usage->value("cache_creation_input_tokens", 0u);
            }
            // Content may also be a plain string, which has no blocks to look through.
            if (message.at("content").is_array()) {
                for (const auto& block : message.at("content")) {
                    failed_results += block.value("is_error", false) ? 1 : 0;
                }
            }
        }
        const auto session = expected.at("sessions").find(*id);
        // A session the expected file doesn't list must show no input or output tokens, so a
        // recording with usage can't go unnoticed for want of an entry.
        if (session == expected.at("sessions").end()) {
            EXPECT_EQ(input + output, 0u) << *id;
            continue;
        }
        // Codex counts the cache's tokens inside the input; the canonical usage apart from it.
        EXPECT_EQ(input + cache_read + cache_write, session->at("input").get<std::uint64_t>()) << *id;
        EXPECT_EQ(output, session->at("output").get<std::uint64_t>()) << *id;
        EXPECT_EQ(cache_read, session->at("cache_read").get<std::uint64_t>()) << *id;
        EXPECT_EQ(cache_write, session->at("cache_write").get<std::uint64_t>()) << *id;
    }
    // Also fails when the folder holds no rollouts, in which case the loop would have checked
    // nothing.
    EXPECT_GE(failed_results, 1u);
}

// The git facts the watcher records come from the header as the scan's do, in either layout.
TEST(CodexRollout, TheHeaderGivesTheBranchAndCommitInEitherLayout) {
    test::FixtureHome home;
    // An empty commit hash and a null branch count as absent, the same as a header without git at
    // all: both come out as nullopt, not as an empty string.
    const struct {
        const char* header;
        std::optional<std::string> branch;
        std::optional<std::string> commit;
    } cases[] = {
        {R"({"timestamp":"t","type":"session_meta","payload":{"id":"s","timestamp":"t","cwd":"/w","originator":"o","git":{"commit_hash":"abc","branch":"feature/x"}}})", "feature/x", "abc"},
        {R"({"id":"s","timestamp":"t","instructions":null,"git":{"branch":"dev"}})", "dev", std::nullopt},
        {R"({"id":"s","timestamp":"t","instructions":null,"git":{"commit_hash":"def","branch":"dev"}})", "dev", "def"},
        {R"({"timestamp":"t","type":"session_meta","payload":{"id":"s","timestamp":"t","cwd":"/w","originator":"o","git":{"commit_hash":"","branch":null}}})", std::nullopt, std::nullopt},
        {R"({"timestamp":"t","type":"session_meta","payload":{"id":"s","timestamp":"t","cwd":"/w","originator":"o"}})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = home.codex() / "sessions/2025/12/01/rollout-s.jsonl";
        test::write_file(path, std::string(c.header) + "\n");
        // The header is read from the file here, and from the parsed JSON through kGitPlaces
        // below. Both are held to the same expected values, so a change to one way alone fails.
        const Header header = read_header(path);
        EXPECT_EQ(header.git_branch, c.branch) << c.header;
        EXPECT_EQ(header.git_commit, c.commit) << c.header;
        // Made new for each case, so a branch or commit of the case before can't stand in for a
        // missing one.
        providers::common::session_info::SessionInfo info;
        providers::common::git_facts::fill_git_facts(info, json::parse(c.header), kGitPlaces);
        EXPECT_EQ(info.git_branch, c.branch) << c.header;
        EXPECT_EQ(info.git_commit, c.commit) << c.header;
    }
}

}  // namespace
}  // namespace tessaroke::providers::codex::converter_utils
