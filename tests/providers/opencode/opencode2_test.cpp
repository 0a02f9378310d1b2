// OpenCode 2's store (session_v2, session_message, session_part), a store holding both
// generations, and how failures of either generation read: a command that exited with a code
// other than 0, a reply the provider could not give.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "providers/opencode/opencode_fixture.h"
#include "providers/opencode/parser.h"
#include "providers/opencode/scan_projects.h"
#include "providers/opencode/scanner.h"

namespace tessaroke::providers::opencode {
namespace {

using test::FixtureHome;
using json = nlohmann::json;

// Reads a file of JSON lines into one value per line that isn't blank. A line that doesn't parse
// is recorded as a non-fatal failure and stands in the result as an empty object, so the lines
// after it are still read. The error text is evaluated only when the check fails, so error() isn't
// called on a line that parsed.
std::vector<json> lines_of(const std::filesystem::path& file) {
    std::vector<json> lines;
    std::string text = test::read_file(file);
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a newline gives npos, which min() brings down to the text's size.
        // For "{}\n{}", five characters, the ends are 2 and 5; "at" then becomes 6 and the loop
        // stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) {
            auto line = tessaroke::common::parse_strict(std::string_view(text).substr(at, end - at));
            EXPECT_TRUE(line.has_value()) << line.error();
            lines.push_back(line.value_or(json::object()));
        }
        at = end + 1;
    }
    return lines;
}

// Gives the first line with that uuid, or null. The pointer leads into the caller's vector, so the
// vector must outlive it and stay unchanged while it is used. A line without a uuid is compared as
// an empty string.
const json* line_with_uuid(const std::vector<json>& lines, const std::string& uuid) {
    for (const auto& line : lines) {
        if (line.value("uuid", "") == uuid) {
            return &line;
        }
    }
    return nullptr;
}

// One session's token counts. The defaulted comparison covers the four fields together, so one
// check finds a count that landed in the wrong field.
struct Sums {
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
    bool operator==(const Sums&) const = default;
};

Sums token_sums(const std::vector<json>& lines) {
    Sums sums;
    for (const auto& line : lines) {
        // A line without usage gives an empty object and so adds zeros. If a reply's usage were
        // repeated on several of its lines, it would be counted once per line here, which is what
        // makes the sums a test for that.
        const json usage = line["message"].value("usage", json::object());
        sums.input += usage.value("input_tokens", 0ULL);
        sums.output += usage.value("output_tokens", 0ULL);
        sums.cache_read += usage.value("cache_read_input_tokens", 0ULL);
        sums.cache_creation += usage.value("cache_creation_input_tokens", 0ULL);
    }
    return sums;
}

class OpenCode2Store : public ::testing::Test {
protected:
    // With false no JSON tree is installed, so what these tests read can come from the database
    // alone. home_ is built in the initializer list, which makes the folders before the body
    // writes the database into them.
    OpenCode2Store() : home_(false) { home_.install_database(test::kFixtures / "opencode2.sql"); }
    FixtureHome home_;
};

TEST_F(OpenCode2Store, TheScanFindsEverySessionAndTheListingItsProject) {
    auto sessions = scanner::scan_sessions_filtered(home_.data(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    std::map<std::string, std::filesystem::path> files;
    for (const auto& session : *sessions) {
        EXPECT_EQ(session.project_name, "app");
        EXPECT_EQ(session.cwd, home_.app());
        files[session.session_id] = session.file_path;
    }
    // The size is asserted first; together with the two lookups by id it means that these two
    // sessions, and no others, were found.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("ses_v2a"), home_.canonical("app", "ses_v2a"));
    EXPECT_EQ(files.at("ses_v2c"), home_.canonical("app", "ses_v2c"));

    auto projects = scan_projects(home_.data().string());
    ASSERT_TRUE(projects.has_value()) << projects.error();
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ((*projects)[0].name, "app");
}

TEST_F(OpenCode2Store, RepliesReadWithTheirToolsFailuresAndUsage) {
    // Run for what it leaves behind: the scan writes the canonical files, and lines_of then reads
    // one of them. Without this call there would be no file to read.
    ASSERT_TRUE(scanner::scan_sessions_filtered(home_.data(), std::nullopt).has_value());
    const auto lines = lines_of(home_.canonical("app", "ses_v2a"));
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.value("cwd", ""), home_.app());
    }
    // Messages in seq order, their content in order.
    const json& question = lines.front();
    EXPECT_EQ(question["uuid"], "msg_a1");
    EXPECT_EQ(question["message"]["content"], "Run cat on a missing file.");
    const json* reply = line_with_uuid(lines, "msg_a2");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->at("message").at("content").at(0).at("type"), "thinking");

    // The command that exited with 1 failed, its output texts joined.
    const json* use = line_with_uuid(lines, "call_19de");
    // The fatal check ends the test here, before a null pointer could be followed on the next
    // line.
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->at("message").at("content").at(0).at("name"), "shell");
    // The call's own line takes the call id as its uuid, and the line with its result takes the
    // same id with "-1" added, so both can be looked up.
    const json* result = line_with_uuid(lines, "call_19de-1");
    ASSERT_NE(result, nullptr);
    const json& block = result->at("message").at("content").at(0);
    EXPECT_EQ(block.at("type"), "tool_result");
    EXPECT_EQ(block.at("is_error"), true);
    EXPECT_EQ(block.at("content"), "cat: does-not-exist.txt: No such file or directory\nExited with code 1");
    // The sub-agent's call names its session, and that session is one of its own.
    const json* handed = line_with_uuid(lines, "call_20af");
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(handed->at("providerMetadata").at("childSessionId"), "ses_v2c");
    // The default is true, the opposite of what is expected, so a result block that lacks
    // "is_error" fails the check as well.
    EXPECT_EQ(line_with_uuid(lines, "call_20af-1")->at("message").at("content").at(0).value("is_error", true), false);

    // The tool's own text is a meta line, not what the person said.
    const json* synthetic = line_with_uuid(lines, "msg_a3");
    ASSERT_NE(synthetic, nullptr);
    EXPECT_EQ(synthetic->value("isMeta", false), true);

    // The failed reply, with no content, is a line that says why.
    const json* failed = line_with_uuid(lines, "msg_a4");
    ASSERT_NE(failed, nullptr);
    // The line keeps the reply's id but is typed "meta". Its content is the error's message, for
    // reading, while the whole error stays in the provider metadata.
    EXPECT_EQ(failed->at("type"), "meta");
    EXPECT_EQ(failed->at("message").at("content"), "Internal server error");
    const json& error = failed->at("providerMetadata").at("error");
    EXPECT_EQ(error.at("message"), "Internal server error");
    EXPECT_EQ(error.at("type"), "provider.internal");
    EXPECT_EQ(error.at("status"), 500);

    // The end of a turn shows nothing.
    EXPECT_EQ(line_with_uuid(lines, "msg_a5"), nullptr);
}

// Compares each session's four sums, taken from its canonical file, with counts worked out by
// hand. For ses_v2a the input is 2432 + 100 = 2532 and the output 75 + 17 + 3 = 95, with cache
// reads and cache creation held apart from both.
TEST_F(OpenCode2Store, TokenSumsPerSessionAreWhatTheRepliesSpent) {
    ASSERT_TRUE(scanner::scan_sessions_filtered(home_.data(), std::nullopt).has_value());
    // "input" leaves out the cache; reasoning is output.
    const std::map<std::string, Sums> expected = {
        {"ses_v2a", {2432 + 100, 75 + 17 + 3, 1800, 40}},
        {"ses_v2c", {300, 20, 0, 0}},
    };
    for (const auto& [session, sums] : expected) {
        const Sums found = token_sums(lines_of(home_.canonical("app", session)));
        // Sums has no printer of its own, so the four numbers are written out in the order of its
        // fields, next to the session they belong to.
        EXPECT_EQ(found, sums) << session << ": " << found.input << " " << found.output << " " << found.cache_read
                               << " " << found.cache_creation;
    }
}

TEST_F(OpenCode2Store, PartRowsStandForTheInlineContentInOrdinalOrder) {
    {
        // The inner block closes this writing connection before the parser opens the same
        // database.
        SQLite::Database db(home_.database().string(), SQLite::OPEN_READWRITE);
        // Ordinal 1 is inserted before ordinal 0, so the order of insertion would read "second",
        // "first". The order checked below can come from sorting by ordinal, not from the order of
        // the rows.
        db.exec(R"(INSERT INTO session_part VALUES ('msg_c2', 'ses_v2c', 1, 'text', NULL, 1, 1, '{"type":"text","text":"second"}'))");
        db.exec(R"(INSERT INTO session_part VALUES ('msg_c2', 'ses_v2c', 0, 'text', NULL, 1, 1, '{"type":"text","text":"first"}'))");
        // A row naming the message but another session is not the message's.
        db.exec(R"(INSERT INTO session_part VALUES ('msg_c2', 'ses_v2a', 2, 'text', NULL, 1, 1, '{"type":"text","text":"elsewhere"}'))");
    }
    auto session = parser::OpenCodeParser(home_.data()).parse_session("ses_v2c");
    ASSERT_TRUE(session.has_value()) << session.error();
    const std::string text = parser::make_text(session->lines);
    // With part rows present, the message's inline text must be gone, not shown beside them.
    EXPECT_EQ(text.find("Nothing else here."), std::string::npos);
    ASSERT_NE(text.find("first"), std::string::npos);
    EXPECT_LT(text.find("first"), text.find("second"));
    EXPECT_EQ(text.find("elsewhere"), std::string::npos);
}

// A store OpenCode 2 took over keeps OpenCode 1's tables: each session is shown once, from the
// copy updated last.
TEST(OpenCodeBothGenerations, EachSessionOnceFromTheCopyUpdatedLast) {
    FixtureHome home(false);
    // The default SQL makes OpenCode 1's store; the block below adds the newer tables to that same
    // database.
    home.install_database();
    {
        SQLite::Database db(home.database().string(), SQLite::OPEN_READWRITE);
        std::string schema = test::read_file(test::kFixtures / "opencode2.sql");
        // Only OpenCode 2's tables of that store.
        for (const char* table : {"session_v2", "session_message", "session_part"}) {
            // The space after the name makes the match exact: a table whose name merely begins
            // with "session_v2" isn't taken for it.
            const auto at = schema.find(std::string("CREATE TABLE ") + table + " ");
            ASSERT_NE(at, std::string::npos);
            // Runs the statement from "CREATE TABLE" up to the first ";\n" after it, without the
            // semicolon. This needs a table definition that has no ";\n" inside it.
            db.exec(schema.substr(at, schema.find(";\n", at) - at));
        }
        // The update times decide the outcome: 1767500000000 makes this copy of ses_9e01 the later
        // one, while 1767312000001 leaves this copy of ses_9f3a1c the earlier one. So one store
        // tests a win for either generation.
        db.exec(home.fill(
            "INSERT INTO session_v2 (id, project_id, slug, directory, version, time_created, time_updated) VALUES "
            "('ses_9e01', 'global', 'calm-heron', '@NOTES@', '2.2.5', 1767400000000, 1767500000000),"
            "('ses_9f3a1c', '4b825dc6', 'brave-otter', '@APP@', '2.2.5', 1767312000000, 1767312000001)"));
        // The text marks the copy it comes from, so the canonical files show which of the two was
        // read.
        db.exec(R"(INSERT INTO session_message VALUES ('msg_n1', 'ses_9e01', 'user', 1, 1767500000000, 1767500000000, '{"time":{"created":1767500000000},"text":"From the newer copy"}'))");
        db.exec(R"(INSERT INTO session_message VALUES ('msg_o1', 'ses_9f3a1c', 'user', 1, 1767312000000, 1767312000000, '{"time":{"created":1767312000000},"text":"From the older copy"}'))");
    }
    auto sessions = scanner::scan_sessions_filtered(home.data(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    std::map<std::string, int> seen;
    for (const auto& session : *sessions) {
        // Counts sessions instead of collecting ids, because a session listed from both
        // generations would vanish in a set but shows here as 2.
        ++seen[session.session_id];
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"ses_9e01", 1}, {"ses_9f3a1c", 1}}));
    const std::string notes = test::read_file(home.canonical("notes", "ses_9e01"));
    EXPECT_NE(notes.find("From the newer copy"), std::string::npos);
    // The copies aren't merged: a file must lack the text of the copy that lost, as well as hold
    // that of the one that won.
    EXPECT_EQ(notes.find("Sorted."), std::string::npos);
    const std::string app = test::read_file(home.canonical("app", "ses_9f3a1c"));
    EXPECT_EQ(app.find("From the older copy"), std::string::npos);
    // The golden file is the one used for a store with OpenCode 1's tables alone, so the losing
    // copy must not change a single byte.
    EXPECT_EQ(app, home.golden("ses_9f3a1c"));
}

// OpenCode 1 keeps a failed reply's reason in the message's "error".
TEST(OpenCode1Failures, AFailedReplyKeepsItsReasonAsAVisibleLine) {
    FixtureHome home(false);
    home.install_database();
    {
        SQLite::Database db(home.database().string(), SQLite::OPEN_READWRITE);
        // An assistant message with no part rows, so its line can come from nothing but this row.
        // The reason lies one level down, in the error's "data".
        db.exec(R"(INSERT INTO message VALUES ('msg_70a003', 'ses_9e01', 1767400010000, 1767400011000, '{"role":"assistant","time":{"created":1767400010000,"completed":1767400011000},"modelID":"m","providerID":"p","cost":0,"tokens":{"input":5,"output":0,"reasoning":0,"cache":{"read":0,"write":0}},"error":{"name":"APIError","data":{"message":"Overloaded","statusCode":500}}}'))");
    }
    ASSERT_TRUE(scanner::scan_sessions_filtered(home.data(), std::nullopt).has_value());
    const auto lines = lines_of(home.canonical("notes", "ses_9e01"));
    const json* failed = line_with_uuid(lines, "msg_70a003");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->at("type"), "meta");
    EXPECT_EQ(failed->at("message").at("content"), "Overloaded");
    // The error is flattened: "message" and "statusCode" move up out of "data" to stand beside
    // "name".
    EXPECT_EQ(failed->at("providerMetadata").at("error"),
              (json{{"message", "Overloaded"}, {"name", "APIError"}, {"statusCode", 500}}));
    // The five input tokens are kept although the reply produced no content.
    EXPECT_EQ(failed->at("message").at("usage").at("input_tokens"), 5);
}

}  // namespace
}  // namespace tessaroke::providers::opencode

namespace tessaroke::providers::opencode {
namespace {

// The store the real OpenCode 2.2.5 wrote while a scripted model answered it, and what that
// model sent. Its "input" counts the cached tokens too, OpenCode's (and the canonical) does not;
// its "output" counts the reasoning, as the canonical does.
// The same for the store the real OpenCode 1.19.5 wrote (its V1 tables).
TEST(OpenCodeRecorded, EverySessionWithItsFailuresAndTheTokensTheModelSent) {
    for (const char* tool : {"opencode2", "opencode1"}) {
        SCOPED_TRACE(tool);
        const auto recorded = std::filesystem::path(TESSAROKE_FIXTURES) / "recorded" / tool;
        // A new home for each recording keeps the two stores and their canonical files apart.
        FixtureHome home(false);
        home.install_database(recorded / ".local/share/opencode/opencode.sql");
        auto expected = tessaroke::common::parse_strict(test::read_file(recorded / "expected.json"));
        ASSERT_TRUE(expected.has_value()) << expected.error();
        auto sessions = scanner::scan_sessions_filtered(home.data(), std::nullopt);
        ASSERT_TRUE(sessions.has_value()) << sessions.error();
        std::map<std::string, std::filesystem::path> files;
        for (const auto& session : *sessions) {
            files[session.session_id] = session.file_path;
        }
        // Equal counts here and the lookup of each expected id below together prove that the two
        // sets of sessions are the same.
        ASSERT_EQ(files.size(), (*expected)["sessions"].size());
        // Both flags gather over the sessions of one recording and are checked after the loop,
        // since a single session need not hold both kinds of failure.
        bool failed_command = false;
        bool failed_reply = false;
        for (const auto& [id, facts] : (*expected)["sessions"].items()) {
            ASSERT_TRUE(files.contains(id)) << id;
            const auto lines = lines_of(files.at(id));
            const Sums found = token_sums(lines);
            // With 1000 input tokens sent, 800 of them cached, 200 are expected as input and 800
            // as cache reads. The subtraction is unsigned, so "input" must be at least
            // "cache_read". Cache writes are compared as recorded.
            const Sums sent{facts["input"].get<std::uint64_t>() - facts["cache_read"].get<std::uint64_t>(),
                            facts["output"].get<std::uint64_t>(), facts["cache_read"].get<std::uint64_t>(),
                            facts["cache_write"].get<std::uint64_t>()};
            EXPECT_EQ(found, sent) << id << ": " << found.input << " " << found.output << " " << found.cache_read << " "
                                   << found.cache_creation;
            for (const auto& line : lines) {
                const json& content = line["message"]["content"];
                // Content is either plain text or an array of blocks; plain text is replaced by an
                // empty array, so the loop passes over it.
                for (const auto& block : content.is_array() ? content : json::array()) {
                    failed_command = failed_command || (block.value("type", "") == "tool_result" && block.value("is_error", false));
                }
                // A failed reply counts when a reader can see why: the error is in the metadata
                // and the meta line also has text of its own.
                if (line["providerMetadata"].contains("error") && line.value("type", "") == "meta" && content.is_string() &&
                    !content.get<std::string>().empty()) {
                    failed_reply = true;
                }
            }
        }
        EXPECT_TRUE(failed_command);
        EXPECT_TRUE(failed_reply);
    }
}

}  // namespace
}  // namespace tessaroke::providers::opencode
