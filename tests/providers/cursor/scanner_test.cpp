/*
 * Builds small Cursor stores in a test home and checks how they are scanned, ordered and
 * converted. A StoreWriter puts messages, protobuf records, a root and metadata into store.db; a
 * scan finds the chat there and writes a transcript, and the tests read that file or the session
 * info returned with it. Blobs are named by the SHA-256 of their bytes, so a root can list a
 * message before it is stored, and metadata is written after the root because it holds the root's
 * id. The ordering tests stop at conversion_order on a snapshot, and the git test fills its
 * snapshots by hand.
 */
#include "providers/cursor/scanner.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "database/connection.h"
#include "providers/common/db_helpers.h"
#include "support/database_support.h"
#include "providers/cursor/cursor_fixture.h"
#include "common/json.h"
#include "support/log_lines.h"
#include "providers/cursor/discovery.h"

namespace tessaroke::providers::cursor::scanner {
namespace {

using test::meta_json;
using test::StoreWriter;

// Names the chat's folder and is repeated in its metadata; the scan has to hand it back as
// session_id.
constexpr std::string_view kSession = "7c0e4a8e-2b1d-4f57-9a3e-0d6c2f1b9a44";

// Splits at newlines and keeps empty pieces: "a\nb" gives two strings, but "a\n" gives "a" and an
// empty one. The line counts below therefore hold only for a transcript without a newline at its
// end.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); ; end = text.find('\n', start)) {
        // On the last round end is npos, so the count is far too large; substr cuts it off at the
        // end of the text, which yields the last line whole.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

// The one chat the historical scan finds; an empty record, after a failure, otherwise.
common::session_info::SessionInfo scan_only_chat() {
    auto scanned = scan_sessions_filtered(std::nullopt);
    // Reading size() needs a scan that succeeded, so the failure is tested first; the message
    // below makes the same choice between the count and the scan's own error.
    if (!scanned || scanned->size() != 1) {
        ADD_FAILURE() << (scanned ? fmt::format("{} chats scanned", scanned->size()) : scanned.error());
        return {};
    }
    return std::move(scanned->front());
}

// A working folder in the test's home, made.
std::string shop_of(const test::CursorHome& home) {
    // A second call for the same home returns the same path, and create_directories accepts a
    // folder that is already there. A test can thus ask for the folder again after a chat was
    // built in it.
    const auto cwd = home.root() / "work" / "shop";
    std::filesystem::create_directories(cwd);
    return cwd.string();
}

// The format's example chat, written as Cursor writes it while open, in a hyphenated working
// folder that only the chat's own <user_info> names: upper-case hex meta without a model, a
// dropped blob, a step protobuf repeating a reply, a tool message and a prompt sent twice.
class ExampleChat {
public:
    explicit ExampleChat(const test::CursorHome& home)
        : cwd_((home.root() / "work" / "my-app").string()), writer_(home.db(cwd_, std::string(kSession))) {
        std::filesystem::create_directories(cwd_);
        // The ids go into the root in this order. A braced list is evaluated from left to right,
        // so the blobs are also stored in it, and stored order and root order agree up to this
        // point.
        std::vector<std::string> ids{
            writer_.add_blob(R"({"role":"system","content":"You are a coding agent."})"),
            writer_.add_blob(R"({"role":"user","content":"<user_info>\nOS: linux\nWorkspace Path: )" + cwd_ +
                             R"(\n</user_info>"})"),
            writer_.add_blob(R"({"role":"user","content":[{"type":"text","text":"<user_query>\nWhy does make fail?\n</user_query>"}]})"),
            writer_.add_blob(R"({"role":"assistant","content":[{"type":"reasoning","text":"Read the log."},{"type":"text","text":"Running make."},{"type":"tool-call","toolCallId":"call_1","toolName":"Shell","args":{"command":"make"}}]})"),
            writer_.add_blob(R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"call_1","toolName":"Shell","result":"exit 2"}]})"),
        };
        // Kept in a variable because both prompts must have the very same bytes: equal bytes give
        // an equal id, and so the root lists one id at two places.
        const std::string again = R"({"role":"user","content":[{"type":"text","text":"Again?"}]})";
        ids.push_back(writer_.add_blob(again));
        ids.push_back(writer_.add_blob(R"({"role":"assistant","content":[{"type":"text","text":"Done."}]})"));
        // Its id is not put into ids, so the root does not list this record. The reply "Done."
        // must still come out once, from the message stored just before.
        writer_.add_blob(test::field(1, test::field(1, "Done.")));  // the step holding the same reply
        // The id is made up, since there are no bytes to hash; it has the 64 characters of a
        // SHA-256 in hex. The scan has to get past a row whose data is null.
        writer_.add_null_blob(std::string(64, 'e'));
        ids.push_back(writer_.add_blob(again));  // the same prompt again: one row, at the newest rowid
        ids.push_back(writer_.add_blob(R"({"role":"assistant","content":"Still done."})"));
        // The root names a folder that is not the chat's. The golden test expects cwd_, so the
        // path in the message has to win over this one.
        const std::string root = writer_.add_root(ids, {"file:///elsewhere"});
        // Has to come last: the metadata points at the root, whose id is known only once the whole
        // list of messages has been stored.
        writer_.set_meta(meta_json(std::string(kSession), root, "Fix build", 1781000000000), true);
    }

    const std::string& cwd() const { return cwd_; }
    StoreWriter& writer() { return writer_; }

private:
    // Declared before writer_ because members are initialised in this order and the path of the
    // store is made from cwd_.
    std::string cwd_;
    StoreWriter writer_;
};

// Compares the transcript with a stored file after replacing what differs from one home to the
// next, then scans once more and compares the raw bytes, so that ids are covered as well.
TEST(HistoricalScanTest, ExampleChatMatchesItsGoldenFileAndConvertsAgainToTheSameBytes) {
    test::CursorHome home;
    ExampleChat chat(home);
    const auto info = scan_only_chat();
    EXPECT_EQ(info.session_id, kSession);
    EXPECT_EQ(info.project_name, "my-app");
    EXPECT_EQ(info.cwd, chat.cwd());
    // Kept unchanged for the last check. The copy below loses its paths and ids, so it could not
    // show that a second conversion makes the same ids.
    const std::string written = test::read_file(info.file_path);
    // The working folder lies in the test's home, and so do the ids of the message naming it.
    std::string comparable = test::replace_all(written, chat.cwd(), "@CWD@");
    // The opening quote is part of the pattern, so a longer key that merely ends in uuid is left
    // as it is, and its value has to match the golden file.
    constexpr std::string_view kUuidKey = R"("uuid":")";
    for (auto at = comparable.find(kUuidKey); at != std::string::npos; at = comparable.find(kUuidKey, at + 1)) {
        // A UUID in text form has 36 characters. The marker is shorter, but the search goes on
        // just behind the start of this key, so a shift of the later text skips no other key.
        comparable.replace(at + kUuidKey.size(), 36, "@UUID@");
    }
    EXPECT_EQ(comparable, test::read_file(test::kFixtures / "golden" / "example_chat.jsonl")) << comparable;

    // The chat has not changed in between, so a second scan must leave identical bytes, generated
    // ids included.
    EXPECT_EQ(test::read_file(scan_only_chat().file_path), written);
}

// No selection takes in every project, while an empty list takes in none; the two must not be
// confused. Names are compared with their case, so "My-App" does not select "my-app".
TEST(HistoricalScanTest, SelectionNamesProjectsExactly) {
    test::CursorHome home;
    ExampleChat chat(home);
    for (const auto& [selection, count] : std::vector<std::pair<Selection, std::size_t>>{
             {std::nullopt, 1}, {std::vector<std::string>{"my-app"}, 1}, {std::vector<std::string>{"My-App"}, 0},
             {std::vector<std::string>{}, 0}}) {
        auto scanned = scan_sessions_filtered(selection);
        // A selection that matches nothing is still a successful scan with an empty result, not an
        // error.
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(scanned->size(), count);
    }
}

TEST(ConversionOrderTest, RootOrderOnlyWhenItListsEveryMessage) {
    test::CursorHome home;
    const auto db_path = home.db("/shop", std::string(kSession));
    StoreWriter writer(db_path);
    const auto first = writer.add_blob(R"({"role":"user","content":"first"})");
    const auto second = writer.add_blob(R"({"role":"assistant","content":"second"})");
    writer.add_blob(R"({"role":"user","content":"third"})");
    // Stores a root with the given list, points the metadata at it and reads the chat through a
    // new connection, so each call sees the same three messages under another root. The result
    // holds indexes into the messages as stored: first is 0, second is 1, third is 2.
    const auto order_with_root = [&](const std::vector<std::string>& listed) {
        writer.set_meta(meta_json(std::string(kSession), writer.add_root(listed), "n", 1));
        auto connection = db::open_cursor_db(db_path);
        EXPECT_TRUE(connection.has_value());
        auto chat = db::read_chat(*connection);
        EXPECT_TRUE(chat.has_value());
        return conversion_order(*chat);
    };
    // The id is worked out from the same bytes that were stored above, which is what add_blob
    // names a blob by.
    const auto third = tessaroke::common::sha256_hex(R"({"role":"user","content":"third"})");
    // The list covers the three messages, so it is followed literally: second, first, third, first
    // become 1, 0, 2, 0. A message listed twice appears twice.
    EXPECT_EQ(order_with_root({second, first, third, first}), (std::vector<std::size_t>{1, 0, 2, 0}));
    // This root leaves out the third message. Following it would lose that message, so the stored
    // order 0, 1, 2 is used for the whole chat.
    EXPECT_EQ(order_with_root({first, second}), (std::vector<std::size_t>{0, 1, 2}));
}

// The order a watcher keeps from commit to commit is the order of the whole chat after each
// kind of change: what is only added goes on from the kept order, anything else starts again.
TEST(ConversionOrderTest, KeptOrderIsTheWholeOrderAfterEveryChange) {
    test::CursorHome home;
    const auto db_path = home.db("/shop", std::string(kSession));
    StoreWriter writer(db_path);
    // What the next root will list. Changes edit this first and then call commit, so the store
    // sees an edit only from the commit on.
    std::vector<std::string> listed;
    std::vector<std::string> archives;
    std::vector<std::string> archived;
    // Stores a message and returns its id without listing it; the caller decides whether and when
    // the root names it.
    const auto say = [&](const std::string& text) {
        return writer.add_blob(R"({"role":"user","content":")" + text + R"("})");
    };
    const auto commit = [&] {
        writer.set_meta(meta_json(std::string(kSession), writer.add_root(listed, {}, {}, archives), "n", 1));
    };
    // The id of a message that does not exist yet. It matches the one say("late") stores later
    // because both are built from the same bytes.
    const auto unstored = tessaroke::common::sha256_hex(R"({"role":"user","content":"late"})");
    struct Change {
        std::string name;
        std::function<void()> make;
    };
    // The changes build on one another: each works on the list its predecessors left, so moving or
    // removing one alters what the later ones test.
    const std::vector<Change> changes{
        {"a first exchange", [&] { listed = {say("a"), say("b")}; commit(); }},
        {"messages added at the end", [&] { listed.push_back(say("c")); listed.push_back(say("d")); commit(); }},
        {"a message listed twice", [&] { listed.push_back(listed[0]); commit(); }},
        {"a listed message not stored yet", [&] { listed.push_back(unstored); listed.push_back(say("e")); commit(); }},
        {"that message stored", [&] { say("late"); }},
        {"a message the root does not list", [&] { say("branch"); }},
        {"the root listing it", [&] { listed.push_back(tessaroke::common::sha256_hex(R"({"role":"user","content":"branch"})")); commit(); }},
        {"a compaction", [&] {
             // Before this step the root lists a, b, c, d, a, late, e, branch. The archive takes
             // the first a and b, and the summary stands in for them: summary, c, d, a, late, e,
             // branch. The message a is then both archived and listed.
             const auto summary = say("summary");
             archived = {listed[0], listed[1]};
             archives = {writer.add_blob(test::field(1, test::bytes_of_hex(listed[0])) +
                                         test::field(1, test::bytes_of_hex(listed[1])) +
                                         test::field(4, test::bytes_of_hex(summary)))};
             // The two ids were copied into archived and into the archive record above; erasing
             // them first would leave nothing to copy. A later change lists archived[1], which is
             // b, again.
             listed.erase(listed.begin(), listed.begin() + 2);
             listed.insert(listed.begin(), summary);
             commit();
         }},
        {"an exchange after it", [&] { listed.push_back(say("f")); commit(); }},
        {"an archived message listed again", [&] { listed.push_back(archived[1]); commit(); }},
        {"a commit without a new message", [&] { commit(); }},
    };
    // Snapshot and memo live across the changes as a pair: the memo describes the order worked out
    // for this very snapshot, so neither may be replaced without the other.
    db::ChatSnapshot chat;
    OrderMemo memo;
    bool first = true;
    for (const auto& change : changes) {
        change.make();
        auto connection = db::open_cursor_db(db_path);
        ASSERT_TRUE(connection.has_value()) << connection.error();
        // On the first round there is no snapshot to bring up to date, so false is put in by hand
        // and leads to a full read. Later, true means that chat was updated in place and false
        // that it has to be read from the start.
        auto refreshed = first ? Result<bool>(false) : db::refresh_chat(*connection, chat, db::kHeldMessageBytes);
        ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
        if (!*refreshed) {
            auto read = db::read_chat(*connection);
            ASSERT_TRUE(read.has_value()) << read.error();
            chat = std::move(*read);
            // An order kept from the former snapshot would go on from messages that may have moved
            // or gone, so it is dropped together with that snapshot.
            memo = OrderMemo{};
        }
        first = false;
        // The same snapshot is ordered with the kept memo and from nothing; any difference means
        // that the memo went stale during the named change.
        EXPECT_EQ(conversion_order(chat, memo), conversion_order(chat)) << change.name;
    }
}

// A chat after one compaction, as Cursor keeps it: the archive holds the first turn's messages,
// the root the summary and the second turn; every reply is stored again as a step with its
// times, and each prompt's own record carries its times.
class CompactedChat {
public:
    // Milliseconds since 1970. The other times of this chat are offsets from these two, so an
    // expected line can be worked out by adding: kFirst + 1000 is 10:13:21.
    static constexpr std::int64_t kFirst = 1781000000000;  // 2026-06-09T10:13:20Z
    static constexpr std::int64_t kSecond = 1781000600000;  // ten minutes later

    explicit CompactedChat(const test::CursorHome& home)
        : cwd_(shop_of(home)), writer_(home.db(cwd_, std::string(kSession))) {
        using test::field;
        using test::varint_field;
        // Records refer to other blobs by the raw bytes of the id, not by its hex text: 64 hex
        // characters become 32 bytes.
        const auto raw = [](const std::string& id) { return test::bytes_of_hex(id); };
        // Stores one reply as a step: the text in field 1 of the inner message, its start in field
        // 2 and its end in field 3. The text has to equal that of the reply message, as no id
        // links the two.
        const auto step = [&](const std::string& text, std::int64_t start, std::int64_t end) {
            return writer_.add_blob(field(1, field(1, text) + varint_field(2, start) + varint_field(3, end)));
        };
        const auto prompt = [&](const std::string& text, std::int64_t start, std::int64_t end) {
            return writer_.add_blob(field(1, text) + varint_field(25, start) + varint_field(26, end));
        };
        // Stores a turn that holds the id of its prompt's record once and then one id per step.
        // The steps keep the order given, which is the order of the replies they time.
        const auto turn = [&](const std::string& user, const std::vector<std::string>& steps) {
            std::string inner = field(1, raw(user));
            for (const auto& id : steps) {
                inner += field(2, raw(id));
            }
            return writer_.add_blob(field(1, inner));
        };

        const auto system = writer_.add_blob(R"({"role":"system","content":"You are a coding agent."})");
        const auto first = writer_.add_blob(R"({"role":"user","content":[{"type":"text","text":"<user_query>First</user_query>"}]})");
        const auto one = writer_.add_blob(R"({"role":"assistant","content":[{"type":"text","text":"One."}]})");
        const auto turn1 = turn(prompt("First", kFirst, kFirst + 5000), {step("One.", kFirst + 1000, kFirst + 2000)});
        // The isSummary flag tells this message from an ordinary prompt; the expected transcript
        // has a "Conversation compacted" line right before it.
        const auto summary = writer_.add_blob(
            R"({"role":"user","content":[{"type":"text","text":"Summary: one."}],"providerOptions":{"cursor":{"isSummary":true}}})");
        // Holds the three archived messages in order, the summary's text and the summary's id.
        // That id is in the root's list as well, so the summary is reachable by two ways and still
        // must be written once.
        const auto archive = writer_.add_blob(field(1, raw(system)) + field(1, raw(first)) + field(1, raw(one)) +
                                              field(2, "Summary: one.") + field(4, raw(summary)));

        const auto second = writer_.add_blob(R"({"role":"user","content":[{"type":"text","text":"<user_query>Second</user_query>"}]})");
        // One message with three parts. The transcript gives each part a line of its own: the
        // thinking, the text and the tool call.
        const auto two = writer_.add_blob(
            R"({"role":"assistant","content":[{"type":"reasoning","text":"Think."},{"type":"text","text":"Two."},{"type":"tool-call","toolCallId":"call_2","toolName":"Shell","args":{}}]})");
        const auto result = writer_.add_blob(
            R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"call_2","toolName":"Shell","result":"ok"}]})");
        const auto done = writer_.add_blob(R"({"role":"assistant","content":"Done two."})");
        // The thinking step has no times. The tool step names its call in field 57, with start and
        // end in fields 59 and 60; its end, kSecond + 3000, is the time expected for the tool's
        // result.
        const auto turn2 =
            turn(prompt("Second", kSecond, kSecond + 9000),
                 {writer_.add_blob(field(3, field(1, "Think."))), step("Two.", kSecond + 1000, kSecond + 1500),
                  writer_.add_blob(field(2, field(57, "call_2") + varint_field(59, kSecond + 2000) +
                                                varint_field(60, kSecond + 3000))),
                  step("Done two.", kSecond + 4000, kSecond + 4500)});

        // The system message and the first turn are missing from this list and can be reached only
        // through the archive. Both turns are named, so the first turn's times are still found
        // after the compaction.
        const auto root =
            writer_.add_root({summary, second, two, result, done}, {"file://" + cwd_}, {turn1, turn2}, {archive});
        // A minute earlier than the first prompt. The test expects the session to start at kFirst,
        // so a start taken from the metadata would show.
        writer_.set_meta(meta_json(std::string(kSession), root, "Compacted", kFirst - 60000));
    }

private:
    std::string cwd_;
    StoreWriter writer_;
};

TEST(HistoricalScanTest, CompactedChatReadsInOrderOnceWithItsOwnTimes) {
    test::CursorHome home;
    CompactedChat chat(home);
    const auto info = scan_only_chat();
    std::vector<std::string> lines;
    // Each line has to parse as JSON by itself; an empty one, such as a closing newline would add,
    // makes parse throw.
    for (const auto& line : lines_of(test::read_file(info.file_path))) {
        const auto json = nlohmann::json::parse(line);
        lines.push_back(fmt::format("{} {} {} {}", json["timestamp"].get<std::string>(), json["type"].get<std::string>(),
                                    json["message"]["role"].get<std::string>(),
                                    tessaroke::common::dump_compact(json["message"]["content"])));
    }
    // Archived messages come first, then the notice, the summary and the second turn. Messages
    // without a time of their own share a neighbour's: the system line has the first prompt's, the
    // notice and the summary have that of "One.", and the thinking has that of "Two.".
    const std::vector<std::string> expected{
        R"(2026-06-09T10:13:20.000Z meta system "You are a coding agent.")",
        R"(2026-06-09T10:13:20.000Z user user "First")",
        R"(2026-06-09T10:13:21.000Z assistant assistant "One.")",
        R"(2026-06-09T10:13:21.000Z meta system "Conversation compacted")",
        R"(2026-06-09T10:13:21.000Z user user "Summary: one.")",
        R"(2026-06-09T10:23:20.000Z user user "Second")",
        R"(2026-06-09T10:23:21.000Z assistant assistant [{"thinking":"Think.","type":"thinking"}])",
        R"(2026-06-09T10:23:21.000Z assistant assistant "Two.")",
        R"(2026-06-09T10:23:21.000Z assistant assistant [{"id":"call_2","input":{},"name":"Shell","type":"tool_use"}])",
        R"(2026-06-09T10:23:23.000Z user user [{"content":"ok","tool_use_id":"call_2","type":"tool_result"}])",
        R"(2026-06-09T10:23:24.000Z assistant assistant "Done two.")",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(info.session_start_time, common::session_info::DateTime(std::chrono::milliseconds(CompactedChat::kFirst)));
    // As the row records them: the times of the first and the last line written.
    EXPECT_EQ(info.session_end_time,
              common::session_info::DateTime(std::chrono::milliseconds(CompactedChat::kSecond + 4000)));
    // Gives 600000 + 4000 = 604000 ms. The last step's end at 4500 and the second prompt's at 9000
    // do not count, since no line carries them.
    EXPECT_EQ(info.duration_ms, CompactedChat::kSecond + 4000 - CompactedChat::kFirst);
}

// A store too large to hold its messages is converted from messages read again one by one,
// to the same lines.
TEST(ConversionTest, MessagesReadAgainConvertAsHeldOnes) {
    test::CursorHome home;
    CompactedChat chat(home);
    const auto folder = home.db(shop_of(home), std::string(kSession)).parent_path();
    // Reads and converts the chat with the given limit on message bytes held in memory. The
    // connection stays open through convert_chat, which needs it to fetch the messages the
    // snapshot does not hold.
    const auto converted = [&](std::size_t held_bytes) {
        auto connection = db::open_cursor_db(folder / "store.db");
        EXPECT_TRUE(connection.has_value());
        auto snapshot = db::read_chat(*connection, held_bytes);
        EXPECT_TRUE(snapshot.has_value());
        const auto session = session_of(folder, *snapshot);
        auto messages = convert_chat(*connection, session, *snapshot);
        EXPECT_TRUE(messages.has_value());
        return canonical::to_transcript_lenient(messages->messages);
    };
    const std::string held = converted(db::kHeldMessageBytes);
    // Makes sure that the comparisons below are between full transcripts; two empty ones would be
    // equal as well.
    EXPECT_EQ(lines_of(held).size(), 11u);
    // The messages add up to more than 200 bytes, so neither 0 nor 200 can cover them together and
    // some have to be read again.
    EXPECT_EQ(converted(0), held);
    EXPECT_EQ(converted(200), held);
}

// Before its first checkpoint a chat has no root: its step records must not repeat its replies.
TEST(HistoricalScanTest, StepRecordsNeverDoubleAReply) {
    test::CursorHome home;
    const std::string cwd = shop_of(home);
    StoreWriter writer(home.db(cwd, std::string(kSession)));
    writer.add_blob(R"({"role":"user","content":"<user_info>\nWorkspace Path: )" + cwd + R"(\n</user_info>"})");
    writer.add_blob(R"({"role":"user","content":"Go."})");
    writer.add_blob(R"({"role":"assistant","content":[{"type":"text","text":"Done."}]})");
    writer.add_blob(test::field(1, test::field(1, "Done.")));
    writer.set_meta(meta_json(std::string(kSession), "", "n", 1781000000000));
    const std::string written = test::read_file(scan_only_chat().file_path);
    // Four blobs are stored, of which three are messages. A fourth line would mean that the step
    // "Done." was taken for a reply of its own.
    EXPECT_EQ(lines_of(written).size(), 3u) << written;
}

TEST(HistoricalScanTest, ProviderLogNamesEachChatThatFails) {
    test::CursorHome home;
    const std::string cwd = shop_of(home);
    StoreWriter empty(home.db(cwd, "11111111-2222-3333-4444-555555555555"));
    empty.add_blob("\x08\x01\x12\x05\xff\xfe\xfd\xfc\xfb");  // no message
    empty.set_meta(meta_json("a", "", "Empty", 1));
    StoreWriter lost(home.db("/nowhere/known", "66666666-2222-3333-4444-555555555555"));
    // This message names no folder, and the one the store was made for does not exist, so no
    // working folder can be found.
    lost.add_blob(R"({"role":"user","content":"hi"})");
    lost.set_meta(meta_json("b", "", "Lost", 1));
    // One chat that fails must not fail the scan: the call succeeds, returns the other chat, and
    // the failure is found only in the log.
    auto scanned = scan_sessions_filtered(std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    // The chat whose folder cannot be found is kept under the stand-in project.
    ASSERT_EQ(scanned->size(), 1u);
    EXPECT_EQ(scanned->front().file_path.parent_path().filename(), "unknown-folder");
    auto lines = tessaroke::testing::log_messages(tessaroke::testing::log_file(home.root(), "cursor"));
    // binary_search needs sorted lines. Sorting also frees the test from the order in which they
    // were logged, while the counts still have to be right: 2 found, 1 scanned.
    std::sort(lines.begin(), lines.end());
    for (const std::string expected : {
             "📊 Found 2 Cursor sessions to scan",
             "Failed to scan Cursor session 11111111-2222-3333-4444-555555555555: Empty session (no messages)",
             "✅ Scanned 1 Cursor sessions"}) {
        EXPECT_TRUE(std::binary_search(lines.begin(), lines.end(), expected)) << expected;
    }
}

// A rescan leaves a recorded chat alone only while nothing its conversion reads has changed: a
// projects folder that appears later names the working folder its records never did.
TEST(HistoricalScanTest, ARecordedChatIsConvertedAgainOnceTheProjectsFolderNamesItsWorkingFolder) {
    test::CursorHome home;
    tessaroke::testing::open_fresh_database();
    const std::string cwd = shop_of(home);
    StoreWriter writer(home.db(cwd, std::string(kSession)));
    writer.add_blob(R"({"role":"user","content":"Go."})");
    writer.add_blob(R"({"role":"assistant","content":[{"type":"text","text":"Done."}]})");
    writer.set_meta(meta_json(std::string(kSession), "", "n", 1781000000000));
    // Closed before the first scan, so the store's files stay as they are through the four rescans
    // and only the new projects folder can cause another conversion.
    writer.close();
    // Scans and then records the result, as the next scan decides by that record. The recorded
    // flag returned is the one from before recording: false for a chat just converted, true for
    // one left alone.
    const auto rescan = [] {
        const auto info = scan_only_chat();
        const auto recorded = common::db_helpers::record_historical_sessions(
            "cursor", {info}, [](std::uint64_t) {},
            [](const common::session_info::SessionInfo&, const std::string& error) { ADD_FAILURE() << error; });
        // Holds on each call, also when the chat was already recorded.
        EXPECT_EQ(recorded.inserted, 1u);
        return info;
    };
    const auto first = rescan();
    EXPECT_FALSE(first.recorded);
    EXPECT_EQ(first.file_path.parent_path().filename(), "unknown-folder");
    EXPECT_TRUE(rescan().recorded);

    // Neither the store nor its messages are touched here. The folder's name is derived from cwd,
    // which is what lets the scan find the working folder now.
    std::filesystem::create_directories(home.root() / ".cursor" / "projects" / test::projects_folder_name(cwd));
    const auto moved = rescan();
    EXPECT_FALSE(moved.recorded);
    EXPECT_EQ(moved.project_name, "shop");
    EXPECT_EQ(moved.cwd, cwd);
    EXPECT_TRUE(rescan().recorded);
    database::reset_for_tests();
}

TEST(StartupScanTest, AnnouncesEachSelectedChatAndCountsTheRest) {
    test::CursorHome home;
    ExampleChat chat(home);
    // A chat whose working folder cannot be found is kept under the stand-in project, and announced.
    StoreWriter lost(home.db("/nowhere/known", "11111111-2222-3333-4444-555555555555"));
    lost.add_blob(R"({"role":"user","content":"hi"})");
    lost.set_meta(meta_json("x", "", "Lost", 1));
    auto bus = events::bus::EventBus::create(100).value();
    // Subscribed before the scan, so that the events it publishes reach this receiver.
    auto events = bus.subscribe();
    auto summary = scan_existing_sessions(bus, std::nullopt);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->total_sessions, 2u);
    EXPECT_EQ(summary->processed, 2u);
    EXPECT_EQ(summary->failed, 0u);
    // Keyed by session id because the order of the two announcements is not part of what is
    // tested.
    std::map<std::string, std::string> announced;
    // try_recv does not wait, so both events have to be on the bus by the time the scan returns.
    for (int i = 0; i < 2; ++i) {
        auto event = events.try_recv();
        ASSERT_TRUE(std::holds_alternative<events::types::SessionEvent>(event));
        const auto& updated =
            std::get<events::types::SessionUpdated>(std::get<events::types::SessionEvent>(event).payload);
        announced[updated.session_id] = std::filesystem::path(updated.file_path).parent_path().filename().string();
    }
    EXPECT_EQ(announced.at(std::string(kSession)), "my-app");
    // The metadata of this chat says "x", so the id announced is the one that names its folder.
    EXPECT_EQ(announced.at("11111111-2222-3333-4444-555555555555"), "unknown-folder");

    // The name matches neither chat's project, so the scan succeeds without a message to count.
    auto none = scan_existing_sessions(bus, std::vector<std::string>{"other"});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->total_messages, 0u);
}

// The branch of the tracked repository that holds the working folder, the innermost one; with
// none holding it (or no folder known), the one repository the chat tracks, if it tracks one.
TEST(GitFactsTest, TheBranchIsTheTrackedRepositorysThatHoldsTheFolder) {
    using Tracked = std::vector<protobuf::TrackedBranch>;
    // One repository lies inside the other. For /w/app/sub/x both hold the folder, and the deeper
    // one decides: dev, not main.
    const Tracked two{{"/w/app", "main"}, {"/w/app/sub", "dev"}};
    // "SiblingName" guards the comparison by whole path parts: /w/application begins with the text
    // /w/app but does not lie in it. The two "NoneHoldsIt" cases differ only in the number of
    // repositories: with one its branch is taken, with two there is no telling which, so none is.
    const struct {
        const char* name;
        Tracked tracked;
        std::optional<std::string> cwd;
        std::optional<std::string> branch;
    } cases[] = {
        {"Root", two, "/w/app", "main"},
        {"Below", two, "/w/app/src", "main"},
        {"Innermost", two, "/w/app/sub/x", "dev"},
        {"SiblingName", two, "/w/application", std::nullopt},
        {"NoneHoldsItOfTwo", two, "/elsewhere", std::nullopt},
        {"NoneHoldsItOfOne", {{"/w/app", "main"}}, "/elsewhere", "main"},
        {"NoFolder", {{"/w/app", "main"}}, std::nullopt, "main"},
        {"NoneTracked", {}, "/w/app", std::nullopt},
    };
    for (const auto& c : cases) {
        db::ChatSnapshot chat;
        // The root is optional and has to be made before branches can be set; the check after the
        // loop covers a snapshot without one.
        chat.root.emplace();
        chat.root->branches = c.tracked;
        const auto facts = git_facts_of(chat, c.cwd);
        EXPECT_EQ(facts.branch, c.branch) << c.name;
        EXPECT_EQ(facts.commit, std::nullopt) << c.name;
    }
    EXPECT_EQ(git_facts_of(db::ChatSnapshot{}, "/w/app").branch, std::nullopt);  // no root read
}

}  // namespace
}  // namespace tessaroke::providers::cursor::scanner
