/*
 * Checks that sessions read from a JSON tree, a database or both come out as the same lines, and
 * that those lines convert to the expected canonical text. A test fills a temporary home first,
 * then points an OpenCodeParser at its data folder and reads sessions by id, through a sink, or
 * from the store's listing. The first tests use the shared fixture and its golden files, and the
 * SmallTree tests write one session, s1, by hand so that a single rule can be seen at work. Where
 * canonical text is wanted, canonical_of parses the session and converts it by two routes that
 * must agree.
 */
#include "providers/opencode/parser.h"

#include <chrono>
#include <tuple>

#include <gtest/gtest.h>

#include "common/text.h"
#include "providers/opencode/converter.h"
#include "providers/opencode/opencode_fixture.h"

namespace tessaroke::providers::opencode::parser {
namespace {

using test::FixtureHome;

// Parses one session and gives its canonical text, checking on the way that converting the joined
// text and converting the entries directly give equal results. After a failed parse it records the
// failure and returns an empty string, since there are no lines to convert.
std::string canonical_of(const OpenCodeParser& reader, const std::string& session_id) {
    auto session = reader.parse_session(session_id);
    EXPECT_TRUE(session.has_value()) << session.error();
    if (!session) {
        return {};
    }
    // The lines converted as they are give the bytes of their text converted.
    auto canonical = converter::convert_opencode_jsonl_to_canonical(make_text(session->lines));
    EXPECT_TRUE(canonical.has_value()) << canonical.error();
    // Made anew for each call, so nothing from a session converted earlier can affect the ids
    // given here.
    converter::UniqueIds ids;
    auto direct = converter::convert_opencode_entries_to_canonical(session->lines, ids);
    // The two fallbacks differ on purpose: if both conversions failed, equal fallbacks would
    // compare as equal and hide it.
    EXPECT_EQ(direct.value_or("direct conversion failed"), canonical.value_or(""));
    return canonical.value_or("");
}

TEST(OpenCodeParser, TreeAndDatabaseGiveTheSameGoldenBytes) {
    // The three pairs are the tree alone, the database alone and both together. All must give the
    // same golden bytes.
    for (const auto& [tree, database] : {std::pair{true, false}, {false, true}, {true, true}}) {
        FixtureHome home(tree);
        if (database) {
            // This puts the database in WAL mode, where an ordinary SQLite connection makes an
            // "-shm" file beside it. The last check in the loop relies on that: such a file would
            // show that the reader had touched OpenCode's folder.
            home.install_database();
        }
        // Both stores hold the same sessions, so equal output alone wouldn't tell which one was
        // read. The tree's copy of one part is given another text, which would break the golden
        // bytes if it were used.
        if (tree && database) {
            // A session in both stores is taken from the database.
            test::write_file(home.storage() / "part/msg_60c4b1/prt_60c4b5.json",
                             R"({"type":"text","text":"only in the tree"})");
        }
        const OpenCodeParser reader(home.data());
        for (const std::string id : {"ses_9f3a1c", "ses_9e01"}) {
            EXPECT_EQ(canonical_of(reader, id), home.golden(id)) << id << " tree " << tree << " db " << database;
        }
        // Reading a store in good order must log nothing, also when the two stores disagree about
        // a part.
        EXPECT_TRUE(home.log().empty());
        // No record of OpenCode's is written or created beside its database.
        EXPECT_EQ(std::filesystem::exists(home.data() / "opencode.db-shm"), false);
    }
}

// Lines handed to a sink, read from the rows a message at a time where their order allows,
// are the lines the session gives whole, with the same times and the same continuation.
TEST(OpenCodeParser, LinesToASinkAreTheWholeSessionsLines) {
    struct Case {
        const char* name;
        const char* sql;  // run on the fixture's database
    };
    // Part ids set the order of the rows. "prt_60c4a0" sorts ahead of the "prt_60c4b" ids, so a
    // message's parts no longer lie together; the two parts of "msg_gone" belong to no message and
    // fall among the others or after them. The last case leaves a session that exists but has
    // nothing to say. In each of them the sink must get what the whole reading gives.
    const Case cases[] = {
        {"as OpenCode writes it", ""},
        {"a part written before an earlier message's parts",
         "INSERT INTO part VALUES ('prt_60c4a0', 'msg_60c4b1', 'ses_9f3a1c', 1767312000000, 1767312000000, "
         "'{\"type\":\"text\",\"text\":\"early\"}');"},
        {"a part of no message",
         "INSERT INTO part VALUES ('prt_60c4b0', 'msg_gone', 'ses_9f3a1c', 1767312000000, 1767312000000, "
         "'{\"type\":\"text\",\"text\":\"lost\"}');"},
        {"a part of no message after all others",
         "INSERT INTO part VALUES ('prt_zzzzzz', 'msg_gone', 'ses_9f3a1c', 1767312000000, 1767312000000, "
         "'{\"type\":\"text\",\"text\":\"lost\"}');"},
        {"a session without messages", "DELETE FROM message WHERE session_id = 'ses_9e01';"},
    };
    for (const auto& c : cases) {
        FixtureHome home(false);
        home.install_database();
        // The connection is a temporary, closed at the end of this statement, so the reader below
        // finds the change committed and the database free.
        SQLite::Database(home.database().string(), SQLite::OPEN_READWRITE).exec(c.sql);
        const OpenCodeParser reader(home.data());
        for (const std::string id : {"ses_9f3a1c", "ses_9e01"}) {
            const auto whole = reader.parse_session(id);
            ASSERT_TRUE(whole.has_value()) << c.name << ": " << whole.error();
            std::vector<OpenCodeJsonLEntry> taken;
            // The sink owns the line it is handed and may move from it. Returning an empty result
            // asks for the next line.
            const auto sunk = reader.parse_session(id, [&](OpenCodeJsonLEntry line) -> Result<void> {
                taken.push_back(std::move(line));
                return {};
            });
            ASSERT_TRUE(sunk.has_value()) << c.name << ": " << sunk.error();
            // Lines given to a sink aren't kept as well; the returned session carries the times,
            // the unreadable records and the continuation.
            EXPECT_TRUE(sunk->lines.empty()) << c.name;
            EXPECT_EQ(make_text(taken), make_text(whole->lines)) << c.name << " " << id;
            EXPECT_EQ(sunk->start_time, whole->start_time) << c.name;
            EXPECT_EQ(sunk->end_time, whole->end_time) << c.name;
            EXPECT_EQ(sunk->unreadable, whole->unreadable) << c.name;
            // Fatal, because the block below follows both continuations after testing just one of
            // them.
            ASSERT_EQ(sunk->continuation.has_value(), whole->continuation.has_value()) << c.name << " " << id;
            if (whole->continuation) {
                const Continuation& a = *sunk->continuation;
                const Continuation& b = *whole->continuation;
                // std::tie compares the fields in one step without copying them. A field added to
                // Continuation has to be added to both lists, or a difference in it goes unnoticed
                // here.
                EXPECT_EQ(std::tie(a.cwd, a.project_name, a.last_message_id, a.last_part_id, a.messages, a.parts,
                                   a.signature, a.lines.first_millis, a.lines.last_millis, a.lines.final_millis),
                          std::tie(b.cwd, b.project_name, b.last_message_id, b.last_part_id, b.messages, b.parts,
                                   b.signature, b.lines.first_millis, b.lines.last_millis, b.lines.final_millis))
                    << c.name << " " << id;
            }
        }
    }
}

// A sink's error ends the reading with it.
TEST(OpenCodeParser, ASinksErrorEndsTheReading) {
    FixtureHome home(false);
    home.install_database();
    const OpenCodeParser reader(home.data());
    std::size_t taken = 0;
    const auto sunk = reader.parse_session("ses_9f3a1c", [&](OpenCodeJsonLEntry) -> Result<void> {
        // The count shows when the reading stopped: the first line is refused, so a value of 2
        // would mean that the parser went on after the error.
        ++taken;
        return fail("full");
    });
    // The sink's own error text must come back unchanged, with nothing put around it.
    EXPECT_EQ(sunk.has_value() ? "" : sunk.error(), "full");
    EXPECT_EQ(taken, 1U);
}

TEST(OpenCodeParser, SessionFieldsFollowTheSessionsOwnFolder) {
    FixtureHome home;
    const OpenCodeParser reader(home.data());
    auto git = reader.parse_session("ses_9f3a1c");
    ASSERT_TRUE(git.has_value()) << git.error();
    EXPECT_EQ(git->project_name, "app");
    EXPECT_EQ(git->cwd, home.app());
    // The start is 500 ms past 1767312000000 and the end 30000 ms past it, which gives the
    // duration of 29500 ms checked below.
    EXPECT_EQ(git->start_time, DateTime(std::chrono::milliseconds(1767312000500)));
    // Its reply completed well after its last line began.
    EXPECT_EQ(git->end_time, DateTime(std::chrono::milliseconds(1767312030000)));
    EXPECT_EQ(git->duration_ms, 29500);

    // Outside git the project is "global" with worktree "/": the session's folder names it.
    auto global = reader.parse_session("ses_9e01");
    ASSERT_TRUE(global.has_value()) << global.error();
    EXPECT_EQ(global->project_name, "notes");
    EXPECT_EQ(global->cwd, home.notes());

    // The second id would lead to another folder if it were joined into a path. It must read as
    // unknown, just as "ses_none" does, even though ses_9e01 itself exists.
    for (const std::string id : {"ses_none", "../ses_9e01"}) {
        auto missing = reader.parse_session(id);
        EXPECT_EQ(missing.has_value() ? "" : missing.error(), "Session " + id + " not found");
    }
}

TEST(OpenCodeParser, AnUnreadableRecordCostsOnlyItself) {
    FixtureHome home;
    const auto torn = home.storage() / "part/msg_60c4b1/prt_60c4b5.json";
    // The record breaks off inside a key, like a file caught half written.
    test::write_file(torn, R"({"id":"prt_60c4b5","type":"text","te)");
    // A file that isn't a ".json" record is passed over in silence; the single warning counted
    // below is for the torn part.
    test::write_file(home.storage() / "message/ses_9f3a1c/notes.txt", "not a record");
    const OpenCodeParser reader(home.data());
    const std::string canonical = canonical_of(reader, "ses_9f3a1c");
    // The torn part's text is gone, while "1 failing", which comes from another record of the
    // session, is still there.
    EXPECT_EQ(canonical.find("x.ts is missing."), std::string::npos);
    EXPECT_NE(canonical.find("1 failing"), std::string::npos);
    const auto warnings = home.log();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, "WARN");
    // Only the start is compared, up to the parser's own detail about the broken JSON. The path
    // must be given in full, so that the record can be found.
    EXPECT_TRUE(warnings[0].message.starts_with("⚠ Left out OpenCode record " + torn.string() +
                                                ": Failed to parse part JSON: "))
        << warnings[0].message;
}

// What a scan's listing gives, and what parsing a listed session gives, is what listing the
// projects one by one and parsing each session by its id give.
TEST(OpenCodeParser, TheStoreListingGivesWhatTheLookUpsGive) {
    enum class Store { Tree, Database, Both, BothWithExtras };
    for (const Store store : {Store::Tree, Store::Database, Store::Both, Store::BothWithExtras}) {
        // The tree is left out for Database and the database for Tree; the other two kinds get
        // both.
        FixtureHome home(store != Store::Database);
        if (store != Store::Tree) {
            home.install_database();
        }
        if (store == Store::BothWithExtras) {
            // Only in the tree (never imported), a copy left in a second project folder, a
            // session file that does not read, and a garbled tree copy of an imported one.
            test::write_file(home.storage() / "session/4b825dc6/ses_tree.json",
                             R"({"directory":")" + home.app() + R"(","time":{}})");
            test::write_file(home.storage() / "message/ses_tree/msg_1.json", R"({"role":"user","time":{"created":5}})");
            test::write_file(home.storage() / "part/msg_1/prt_1.json", R"({"type":"text","text":"tree only"})");
            test::write_file(home.storage() / "session/global/ses_tree.json",
                             R"({"directory":")" + home.notes() + R"(","time":{}})");
            test::write_file(home.storage() / "session/global/ses_bad.json", "{");
            test::write_file(home.storage() / "part/msg_60c4b1/prt_60c4b5.json", "{");
        }
        const OpenCodeParser reader(home.data());
        auto listing = reader.list_store();
        ASSERT_TRUE(listing.has_value()) << listing.error();
        auto projects = reader.get_all_projects();
        ASSERT_TRUE(projects.has_value()) << projects.error();
        // The sizes are asserted before the walk because both lists are read with the same index.
        // The walk also demands that projects and sessions come in the same order from both.
        ASSERT_EQ(listing->size(), projects->size());
        std::size_t parsed = 0;
        for (std::size_t p = 0; p < projects->size(); ++p) {
            const auto& [project, listed] = (*listing)[p];
            EXPECT_EQ(project.id, (*projects)[p].id);
            auto sessions = reader.get_sessions_for_project(project.id);
            ASSERT_TRUE(sessions.has_value() && listed.has_value());
            ASSERT_EQ(listed->size(), sessions->size()) << project.id;
            for (std::size_t i = 0; i < sessions->size(); ++i) {
                const auto& session = (*listed)[i];
                EXPECT_EQ(session.id, (*sessions)[i].id);
                EXPECT_EQ(session.directory, (*sessions)[i].directory);
                // The quick way starts from the listed session and its project; the slow way looks
                // the session up by its id. A scan may use the first in place of the second just
                // as long as they agree.
                const auto fast = reader.parse_listed(session, project, nullptr);
                const auto slow = reader.parse_session(session.id);
                // Failing is allowed, but then both ways must fail, and with the same error. The
                // fields are compared only when both succeeded.
                ASSERT_EQ(fast.has_value(), slow.has_value()) << session.id;
                if (!slow) {
                    EXPECT_EQ(fast.error(), slow.error());
                    continue;
                }
                ++parsed;
                EXPECT_EQ(fast->lines, slow->lines) << session.id;
                EXPECT_EQ(fast->project_name, slow->project_name) << session.id;
                EXPECT_EQ(fast->cwd, slow->cwd) << session.id;
                EXPECT_EQ(fast->start_time, slow->start_time) << session.id;
            }
        }
        // Guards against a run that compared nothing: the fixture's two sessions must parse from
        // each kind of store, and the extras bring the number to 4.
        EXPECT_EQ(parsed, store == Store::BothWithExtras ? 4u : 2u);
    }
}

// A session of one message built in the tree by the test.
class SmallTree : public ::testing::Test {
protected:
    // Runs before each test and leaves one project and one session without messages. The session
    // record has no "directory", and its "projectID" differs from the folder p1 it lies in, so the
    // tests show which of them is followed.
    void SetUp() override {
        write("project/p1.json", R"({"id":"p1","worktree":")" + home_.app() + R"(","time":{}})");
        write("session/p1/s1.json", R"({"id":"s1","projectID":"stale","time":{}})");
    }
    // Paths are relative to the storage folder. Writing the same path again replaces the record,
    // which some tests use to change what SetUp wrote.
    void write(const std::string& relative, const std::string& text) const {
        test::write_file(home_.storage() / relative, text);
    }
    // The parser's own lines, before they are made canonical. Each call builds a new parser and
    // reads the store again, so it sees what was written since.
    std::string lines() const {
        auto session = OpenCodeParser(home_.data()).parse_session("s1");
        EXPECT_TRUE(session.has_value()) << session.error();
        return session ? make_text(session->lines) : "";
    }
    // Made without the fixture tree, so the store holds nothing but what the test writes.
    FixtureHome home_{false};
};

// Without a message there is nothing to take a time from, so start and duration stay empty, yet
// the session is still found and its folder and project are named.
TEST_F(SmallTree, ASessionWithoutMessagesHasNoLines) {
    auto session = OpenCodeParser(home_.data()).parse_session("s1");
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_TRUE(session->lines.empty());
    EXPECT_EQ(session->start_time, std::nullopt);
    EXPECT_EQ(session->duration_ms, std::nullopt);
    // Without a folder of its own the session works in its project's worktree; its stale
    // "projectID" is not followed.
    EXPECT_EQ(session->cwd, home_.app());
    EXPECT_EQ(session->project_name, "app");
}

TEST_F(SmallTree, PartsGiveLinesInIdOrder) {
    // The file name is the message's id, whatever the record says.
    write("message/s1/m1.json", R"({"id":"other","role":"assistant","time":{"created":5000}})");
    // The part's own start, 9000, isn't used for the line: its timestamp is the message's creation
    // time, 5000, or 00:00:05.
    write("part/m1/p1.json", R"({"type":"text","text":"before","time":{"start":9000}})");
    // A finished call gives two lines. The call's line takes the part's id, p2, and the result's
    // line the call id, c1. As the state has no times, the result is put 1 ms after the call, at
    // 5.001, to keep the two in order. The missing input becomes null.
    write("part/m1/p2.json", R"({"type":"tool","tool":"bash","callID":"c1","state":{"status":"completed","output":"done"}})");
    // A call still running has no result, so it gives the call's line alone. Its input comes out
    // with the keys sorted, "a" before "z".
    write("part/m1/p3.json", R"({"type":"tool","tool":"bash","callID":"c2","state":{"status":"running","input":{"z":1,"a":2}}})");
    // A tool part without a state gives no line.
    write("part/m1/p4.json", R"({"type":"tool","tool":"read","callID":"c3"})");
    // Types are matched with their case, so "Text" isn't a text part and is left out.
    write("part/m1/p5.json", R"({"type":"Text","text":"not a text part"})");
    // There is no "filename" here, so the name is taken from the last part of the URL, "a.png".
    write("part/m1/p6.json", R"({"type":"file","mime":"image/png","url":"https://example.org/shots/a.png"})");
    // A patch that names no files and a reasoning part with empty text give no line either.
    write("part/m1/p7.json", R"({"type":"patch","files":[],"hash":"h"})");
    write("part/m1/p8.json", R"({"type":"reasoning","text":""})");
    const std::string ts = "1970-01-01T00:00:05+00:00";
    const std::string cwd = R"(,"cwd":")" + home_.app() + R"(")";
    const std::string head = R"({"sessionId":"s1","timestamp":")";
    // Eight parts give five lines: one for p1, two for p2, one each for p3 and p6. The text and
    // the file both carry uuid m1 but stay apart, because the tool lines stand between them. The
    // order of the keys counts, as the comparison is by bytes, and no newline follows the last
    // line.
    EXPECT_EQ(lines(),
              head + ts + R"(","type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"before"}]})" + cwd + R"(,"uuid":"m1"})" "\n" +
              head + ts + R"(","type":"tool_use","message":{"role":"tool","content":[{"type":"tool_use","id":"c1","name":"bash","input":null}]})" + cwd + R"(,"uuid":"p2"})" "\n" +
              head + "1970-01-01T00:00:05.001+00:00" + R"(","type":"tool_result","message":{"role":"tool","content":[{"type":"tool_result","tool_use_id":"c1","content":"done","is_error":false}]})" + cwd + R"(,"uuid":"c1"})" "\n" +
              head + ts + R"(","type":"tool_use","message":{"role":"tool","content":[{"type":"tool_use","id":"c2","name":"bash","input":{"a":2,"z":1}}]})" + cwd + R"(,"uuid":"p3"})" "\n" +
              head + ts + R"(","type":"assistant","message":{"role":"assistant","content":[{"type":"file","filename":"a.png","mime":"image/png","url":"https://example.org/shots/a.png"}]})" + cwd + R"(,"uuid":"m1"})");
}

TEST_F(SmallTree, UsageCompactionAndFilesInTheCanonicalLines) {
    write("message/s1/m1.json", R"({"role":"user","time":{"created":1000}})");
    write("part/m1/a.json", R"({"type":"text","text":"look at this"})");
    // The data URL holds 16520 base64 characters, which stand for 16520 / 4 * 3 = 12390 bytes, or
    // 12.1 KB at 1024 bytes each. The canonical line states that size and leaves the data out.
    write("part/m1/b.json", R"({"type":"file","mime":"image/png","filename":"drift.png","url":"data:image/png;base64,)" +
                                std::string(16520, 'A') + R"("})");
    write("message/s1/m2.json",
          R"({"role":"assistant","time":{"created":2000},"modelID":"claude-sonnet-4","providerID":"anthropic","cost":0.0123,)"
          R"("tokens":{"input":812,"output":240,"reasoning":30,"cache":{"read":10240,"write":5}}})");
    write("part/m2/a.json", R"({"type":"reasoning","text":"Run it."})");
    write("part/m2/b.json", R"({"type":"tool","tool":"bash","callID":"c1","state":{"status":"completed","output":"ok"}})");
    write("part/m2/c.json", R"({"type":"text","text":"Fixed."})");
    // Per-step counts repeat what the reply's row says; they must not be added again.
    write("part/m2/d.json", R"({"type":"step-finish","cost":0.0123,"tokens":{"input":812,"output":240,"reasoning":30,"cache":{"read":10240,"write":5}}})");
    write("message/s1/m3.json", R"({"role":"user","time":{"created":3000}})");
    write("part/m3/a.json", R"({"type":"compaction","auto":true})");
    // The reply is marked as a summary. It becomes a "user" line that carries the summary's text,
    // since it stands in for the conversation that was compacted.
    write("message/s1/m4.json",
          R"({"role":"assistant","summary":true,"time":{"created":4000},"modelID":"claude-sonnet-4","tokens":{"input":50,"output":9,"reasoning":0,"cache":{"read":0,"write":0}}})");
    write("part/m4/a.json", R"({"type":"text","text":"We fixed the login test."})");
    write("message/s1/m5.json",
          R"({"role":"assistant","time":{"created":5000},"tokens":{"input":7,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})");

    const std::string text = canonical_of(OpenCodeParser(home_.data()), "s1");
    EXPECT_EQ(text.find("AAAA"), std::string::npos);
    std::vector<nlohmann::json> lines;
    for (const auto& line : tessaroke::common::split_lines(text)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    // The eight lines are one for the prompt, four for m2 (reasoning, call, result, answer), one
    // for the compaction, one for the summary and one for the reply without parts. The indexes
    // below depend on this order.
    ASSERT_EQ(lines.size(), 8u) << text;
    EXPECT_EQ(lines[0]["message"]["content"][1]["text"], "[File: drift.png (image/png), 12.1 KB]");

    // The reply's four lines name it and its model; its usage is on the first alone.
    std::uint64_t input = 0;
    // Adding up the four lines finds usage that was repeated: a second copy would make 1624
    // instead of 812.
    for (std::size_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(lines[i]["providerMetadata"]["messageId"], "m2") << i;
        EXPECT_EQ(lines[i]["message"]["model"], "claude-sonnet-4") << i;
        input += lines[i]["message"].value("usage", nlohmann::json::object()).value("input_tokens", 0);
    }
    EXPECT_EQ(input, 812u);
    // The output is 240 + 30 = 270, as reasoning counts as output. The cache counts stay out of
    // the input.
    EXPECT_EQ(lines[1]["message"]["usage"], (nlohmann::json{{"input_tokens", 812},
                                                           {"output_tokens", 270},
                                                           {"cache_read_input_tokens", 10240},
                                                           {"cache_creation_input_tokens", 5}}));
    EXPECT_EQ(lines[1]["providerMetadata"]["cost"], 0.0123);
    EXPECT_EQ(lines[1]["providerMetadata"]["providerID"], "anthropic");

    const auto& boundary = lines[5];
    EXPECT_EQ(boundary["type"], "meta");
    EXPECT_EQ(boundary["isMeta"], true);
    EXPECT_EQ(boundary["message"]["role"], "system");
    EXPECT_EQ(boundary["message"]["content"], "Conversation compacted");
    EXPECT_EQ(boundary["providerMetadata"]["compaction"]["trigger"], "auto");
    const auto& summary = lines[6];
    EXPECT_EQ(summary["type"], "user");
    EXPECT_EQ(summary["providerMetadata"]["isCompactSummary"], true);
    EXPECT_EQ(summary["message"]["content"], "We fixed the login test.");
    EXPECT_EQ(summary["message"]["usage"]["input_tokens"], 50);

    // A reply cut off before any part still spent its tokens.
    EXPECT_EQ(lines[7]["type"], "meta");
    EXPECT_EQ(lines[7]["message"]["usage"]["input_tokens"], 7);
}

// The kind of part decides where a line ends: reasoning after an answer starts a third line and
// isn't joined to the first, so the order in which the reply was made is kept.
TEST_F(SmallTree, ReasoningAndAnswerNeverShareALine) {
    write("message/s1/m1.json", R"({"role":"assistant","time":{"created":1000}})");
    write("part/m1/a.json", R"({"type":"reasoning","text":"Think."})");
    write("part/m1/b.json", R"({"type":"text","text":"Answer."})");
    write("part/m1/c.json", R"({"type":"reasoning","text":"More."})");
    const auto text = lines();
    const auto split = tessaroke::common::split_lines(text);
    ASSERT_EQ(split.size(), 3u) << text;
    // The text searched for includes both brackets of the content array, so a second block in the
    // same line would fail the check.
    EXPECT_NE(split[0].find(R"("content":[{"type":"thinking","thinking":"Think."}])"), std::string::npos) << split[0];
    EXPECT_NE(split[1].find(R"("content":[{"type":"text","text":"Answer."}])"), std::string::npos) << split[1];
    EXPECT_NE(split[2].find(R"("content":[{"type":"thinking","thinking":"More."}])"), std::string::npos) << split[2];
}

// Parses canonical text into one value per line, so an index is a line's position. A malformed
// line throws, which ends the test as failed.
std::vector<nlohmann::json> canonical_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    for (const auto& line : tessaroke::common::split_lines(text)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

TEST_F(SmallTree, TextsOpenCodeAddedAreMetaLinesApartFromThePrompt) {
    write("message/s1/m1.json", R"({"role":"user","time":{"created":1000}})");
    write("part/m1/a.json", R"({"type":"text","text":"Explain x.ts"})");
    write("part/m1/b.json", R"({"type":"text","synthetic":true,"text":"Called the Read tool with the following input: {}"})");
    write("part/m1/c.json", R"({"type":"text","ignored":true,"text":"not shown to the model"})");
    // The file stays with the prompt, though two added texts lie before it. Its URL isn't inline
    // data, so the line gives the URL and no size.
    write("part/m1/d.json", R"({"type":"file","mime":"text/plain","filename":"x.ts","url":"file:///w/x.ts"})");
    // The value of "synthetic" counts, not its presence: false leaves the text part of the prompt.
    write("part/m1/e.json", R"({"type":"text","synthetic":false,"text":"and be brief"})");
    const auto lines = canonical_lines(canonical_of(OpenCodeParser(home_.data()), "s1"));
    // Parts a, d and e make the prompt's line; b and c follow as one meta line each, in their own
    // order.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["type"], "user");
    EXPECT_EQ(lines[0].value("isMeta", false), false);
    EXPECT_EQ(lines[0]["message"]["content"],
              (nlohmann::json::array({{{"type", "text"}, {"text", "Explain x.ts"}},
                                      {{"type", "text"}, {"text", "[File: x.ts (text/plain)] URL: file:///w/x.ts"}},
                                      {{"type", "text"}, {"text", "and be brief"}}})));
    for (std::size_t i : {1, 2}) {
        EXPECT_EQ(lines[i]["type"], "meta") << i;
        EXPECT_EQ(lines[i]["isMeta"], true) << i;
        EXPECT_EQ(lines[i]["timestamp"], lines[0]["timestamp"]) << i;
    }
    EXPECT_EQ(lines[1]["message"]["content"], "Called the Read tool with the following input: {}");
    EXPECT_EQ(lines[2]["message"]["content"], "not shown to the model");
}

// The session ends when its last reply completed, not when that reply began.
TEST_F(SmallTree, AReplyEndsWhenItCompleted) {
    // Times are in milliseconds and the prompt is at 1000. The end is the later of the reply's
    // completion and its last line: 96700 - 1000 = 95700, then 7000 - 1000 = 6000 because the tool
    // ended after 5000, and 1586 - 1000 = 586 without a completion. Just the first case needs a
    // closing line, as no other line reaches its end.
    const struct {
        const char* what;
        std::string reply_time;
        std::string last_part;
        std::int64_t duration_ms;
        bool completion_line;
    } cases[] = {
        {"completed after its one line", R"({"created":1586,"completed":96700})", R"({"type":"text","text":"done"})",
         95700, true},
        {"completed before its last tool result", R"({"created":1586,"completed":5000})",
         R"({"type":"tool","tool":"bash","callID":"c","state":{"status":"completed","output":"ok","time":{"start":2000,"end":7000}}})",
         6000, false},
        {"not completed", R"({"created":1586})", R"({"type":"text","text":"still going"})", 586, false},
    };
    // Each case writes the same four files, so it replaces the one before and leaves nothing of it
    // behind.
    for (const auto& c : cases) {
        write("message/s1/m1.json", R"({"role":"user","time":{"created":1000}})");
        write("part/m1/a.json", R"({"type":"text","text":"go"})");
        write("message/s1/m2.json", R"({"role":"assistant","time":)" + c.reply_time + "}");
        write("part/m2/a.json", c.last_part);
        auto session = OpenCodeParser(home_.data()).parse_session("s1");
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_EQ(session->duration_ms, c.duration_ms) << c.what;
        const auto lines = canonical_lines(canonical_of(OpenCodeParser(home_.data()), "s1"));
        ASSERT_FALSE(lines.empty());
        // What records the session takes its end from: the last line.
        EXPECT_EQ(lines.back()["type"] == "meta", c.completion_line) << c.what;
        if (c.completion_line) {
            EXPECT_EQ(lines.back()["isMeta"], true);
            // 96700 ms is one minute and 36.7 seconds. The closing line names the reply, m2, that
            // it belongs to.
            EXPECT_EQ(lines.back()["timestamp"], "1970-01-01T00:01:36.700+00:00");
            EXPECT_EQ(lines.back()["providerMetadata"]["messageId"], "m2");
        }
    }
}

// A worktree written with a trailing "/" is named by its last non-empty component.
TEST_F(SmallTree, AWorktreeWithATrailingSlashKeepsItsName) {
    // Replaces the project from SetUp. A path ending in "/" has an empty last component, so taking
    // the name straight from it would give an empty project name.
    write("project/p1.json", R"({"id":"p1","worktree":")" + home_.app() + R"(/","time":{}})");
    write("message/s1/m1.json", R"({"role":"user","time":{"created":1000}})");
    write("part/m1/a.json", R"({"type":"text","text":"go"})");
    auto session = OpenCodeParser(home_.data()).parse_session("s1");
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->project_name, "app");
}

TEST_F(SmallTree, AMessageWithoutTimesTakesItsFilesTime) {
    write("message/s1/m1.json", R"({"role":"user","time":{}})");
    write("part/m1/p1.json", R"({"type":"text","text":"hi"})");
    // Midnight of 2 January 2026 in UTC, turned into the file system's clock because
    // last_write_time takes no other.
    const auto stamp = std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)));
    // Must come after the write, which would set the file's time to the present again.
    std::filesystem::last_write_time(home_.storage() / "message/s1/m1.json", stamp);
    EXPECT_NE(lines().find(R"("timestamp":"2026-01-02T00:00:00+00:00")"), std::string::npos) << lines();
}

}  // namespace
}  // namespace tessaroke::providers::opencode::parser
