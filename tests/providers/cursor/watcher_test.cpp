/*
 * Runs a CursorWatcher on a test home and checks that commits to a chat's store become events and
 * an up-to-date transcript. The fixture opens a database, enables the provider and subscribes to
 * the bus; a test then writes a chat, calls start(), takes the event of the initial scan and only
 * then makes the changes it is about. Events are collected by polling, because the watcher works
 * at its own pace. The longest test compares the watcher's file after each change with a
 * conversion made from nothing, and teardown waits for the watcher to finish before the database
 * goes.
 */
#include "providers/cursor/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "config/provider_config.h"
#include "database/connection.h"
#include "providers/common/db_helpers.h"
#include "providers/cursor/scanner.h"
#include "providers/canonical/message.h"
#include "providers/cursor/cursor_fixture.h"
#include "providers/cursor/discovery.h"
#include "providers/cursor/scanner.h"
#include "support/database_support.h"
#include "support/eventually.h"

namespace tessaroke::providers::cursor::watcher {
namespace {

using namespace std::chrono_literals;
using test::meta_json;
using test::StoreWriter;
using tessaroke::testing::eventually;

constexpr std::string_view kSession = "7c0e4a8e-2b1d-4f57-9a3e-0d6c2f1b9a44";

class CursorWatcherTest : public ::testing::Test {
protected:
    // create() refuses a provider that is not enabled, so the setting is saved before a test can
    // call start(). The watcher is not started here, since most tests need a chat in place for the
    // initial scan.
    void SetUp() override {
        tessaroke::testing::open_fresh_database();
        config::ProviderConfig config;
        config.enabled = true;
        ASSERT_TRUE(config::save_provider_config("cursor", config).has_value());
        cwd_ = (home_.root() / "work" / "shop").string();
        std::filesystem::create_directories(cwd_);
    }

    void TearDown() override {
        if (watcher_) {
            // The waiter has to be taken while the watcher exists; it stays usable after reset()
            // has begun the shutdown. Tests that started no watcher skip this.
            const auto finished = watcher_->finished_waiter();
            watcher_.reset();
            EXPECT_TRUE(finished(20s));
        }
        // Comes after the wait, so that work the watcher was still doing does not meet a database
        // that is already gone.
        database::reset_for_tests();
    }

    // A chat of `cwd_` whose first message names its working folder.
    void write_chat(StoreWriter& writer) {
        // The text between the quotes is raw, so \n reaches the store as the two characters that
        // JSON reads as a line break.
        writer.add_blob(R"({"role":"user","content":"<user_info>\nWorkspace Path: )" + cwd_ + R"(\n</user_info>"})");
        writer.set_meta(meta_json(std::string(kSession), "", "Chat", 1781000000000));
    }

    void start() {
        auto created = CursorWatcher::create({}, nullptr, bus_);
        // A failed ASSERT leaves only this helper, not the test that called it; watcher_ then
        // stays empty.
        ASSERT_TRUE(created.has_value()) << created.error();
        watcher_ = std::move(*created);
    }

    // The session events published so far.
    std::vector<events::types::SessionUpdated> take_events() {
        std::vector<events::types::SessionUpdated> taken;
        while (true) {
            // Does not block. Whatever is not a session event ends the round, be it an empty queue
            // or another kind of event, and what was taken up to then is returned.
            auto got = events_.try_recv();
            auto* event = std::get_if<events::types::SessionEvent>(&got);
            if (!event) {
                return taken;
            }
            taken.push_back(std::get<events::types::SessionUpdated>(event->payload));
        }
    }

    // Gathers events until there are at least count of them or the waiting time is over. The
    // result can be longer or shorter than asked, so callers check its size themselves.
    std::vector<events::types::SessionUpdated> wait_for_events(std::size_t count) {
        std::vector<events::types::SessionUpdated> seen;
        eventually([&] {
            for (auto& event : take_events()) {
                seen.push_back(std::move(event));
            }
            return seen.size() >= count;
        });
        return seen;
    }

    // The order of the members matters: the receiver comes from the bus and follows it, and the
    // watcher, declared last, would be destroyed before the bus and the home it works on.
    test::CursorHome home_;
    std::string cwd_;
    events::bus::EventBus bus_ = events::bus::EventBus::create(100).value();
    events::bus::EventReceiver events_ = bus_.subscribe();
    std::unique_ptr<CursorWatcher> watcher_;
};

TEST_F(CursorWatcherTest, EachCommitIsOneEventAndReadsAreNone) {
    StoreWriter writer(home_.db(cwd_, std::string(kSession)));
    write_chat(writer);
    start();
    // The initial scan's event is taken first; left on the bus, it would be mistaken for that of
    // the commit below.
    auto initial = wait_for_events(1);
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(initial[0].session_id, kSession);
    EXPECT_EQ(initial[0].project_name, "shop");

    // Outside a transaction a single insert is a commit of its own, so exactly one event is
    // expected for it.
    writer.add_blob(R"({"role":"assistant","content":"A reply."})");
    auto after_commit = wait_for_events(1);
    ASSERT_EQ(after_commit.size(), 1u);
    EXPECT_NE(test::read_file(after_commit[0].file_path).find("A reply."), std::string::npos);

    // What readers do to -shm is no change of the chat.
    const auto shm = home_.db(cwd_, std::string(kSession)).string() + "-shm";
    // Reads one byte and writes the same one back: the file is modified as far as the file system
    // can tell, yet its content stays as SQLite left it.
    const int fd = ::open(shm.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, 0), 1);
    ASSERT_EQ(::pwrite(fd, &byte, 1, 0), 1);
    ::close(fd);
    writer.add_blob(R"({"role":"user","content":"Thanks."})");
    auto later = wait_for_events(1);
    // The write to -shm came before this commit. Had it made an event, there would be a second
    // one, seen here or by the last check.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_NE(test::read_file(later[0].file_path).find("Thanks."), std::string::npos);
    EXPECT_TRUE(take_events().empty());
}

// The chat's root names the branch of the repository it works in: the start-up scan's event and
// each later commit's carry it, as the scan's session does.
TEST_F(CursorWatcherTest, EventsCarryTheBranchTheChatTracks) {
    StoreWriter writer(home_.db(cwd_, std::string(kSession)));
    std::vector<std::string> listed{
        writer.add_blob(R"({"role":"user","content":"<user_info>\nWorkspace Path: )" + cwd_ + R"(\n</user_info>"})")};
    // Stores a root that lists the messages so far along with the tracked branch, and points the
    // metadata at it. A message pushed to listed belongs to the chat's root only after another
    // call.
    const auto set_root = [&] {
        const auto root = writer.add_root(listed, {"file://" + cwd_}, {}, {}, {{cwd_, "feature/x"}});
        writer.set_meta(meta_json(std::string(kSession), root, "Chat", 1781000000000));
    };
    set_root();
    start();
    auto initial = wait_for_events(1);
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(initial[0].git_branch, "feature/x");

    listed.push_back(writer.add_blob(R"({"role":"assistant","content":"A reply."})"));
    set_root();
    // The reply, the root and the metadata are written one after the other without a shared
    // transaction, so more than one event may follow. Only the last one seen is looked at.
    auto seen = wait_for_events(1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().git_branch, "feature/x");
    EXPECT_NE(test::read_file(seen.back().file_path).find("A reply."), std::string::npos);

    const auto scanned = scanner::scan_sessions_filtered(std::nullopt, home_.chats());
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    ASSERT_EQ(scanned->size(), 1u);
    EXPECT_EQ(scanned->front().git_branch, "feature/x");
}

TEST_F(CursorWatcherTest, PollCatchesAChangeThatSentNoNotification) {
    // A workspace folder linked from elsewhere is read, but its files send no notifications.
    const auto outside = home_.root() / "elsewhere";
    const auto workspace = home_.chat_folder(cwd_, std::string(kSession)).parent_path();
    std::filesystem::create_directories(outside);
    // The link has to be there before the store is created, since the store's path leads through
    // it and its files must end up outside the watched tree.
    std::filesystem::create_symlink(outside, workspace);
    StoreWriter writer(workspace / std::string(kSession) / "store.db");
    write_chat(writer);
    start();
    auto initial = wait_for_events(1);
    ASSERT_EQ(initial.size(), 1u);
    // Records the chat in the database by hand, with the path and size from the initial event, so
    // that the watcher can count it as an active session.
    auto recorded = common::db_helpers::insert_session_immediately(
        {.provider = "cursor", .project_name = "shop", .session_id = kSession, .file_path = initial[0].file_path,
         .file_size = initial[0].file_size});
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    // The reply below is written only once the watcher counts the chat as active; without this
    // wait the test would depend on which of the two is quicker.
    EXPECT_TRUE(eventually([&] { return watcher_->get_status().active_sessions == 1; }));

    writer.add_blob(R"({"role":"assistant","content":"Seen by the poll."})");
    auto polled = wait_for_events(1);
    ASSERT_EQ(polled.size(), 1u);
    EXPECT_NE(test::read_file(polled[0].file_path).find("Seen by the poll."), std::string::npos);
}

// What a conversion of the whole chat as it is now writes.
std::string whole_conversion(const std::filesystem::path& folder) {
    // Starts from the folder and keeps nothing between calls, so the result owes nothing to what
    // the watcher remembers. That makes it the measure for a file the watcher may have put
    // together from many appends.
    auto chat = read_chat_folder(folder);
    EXPECT_TRUE(chat.has_value()) << chat.error();
    auto converted = scanner::convert_chat(*chat->connection, chat->session, chat->snapshot);
    EXPECT_TRUE(converted.has_value()) << converted.error();
    return canonical::to_transcript_lenient(converted->messages);
}

// Commits that only add messages are converted on their own and appended; any other change
// converts the whole chat again. Either way the file is what a whole conversion writes.
TEST_F(CursorWatcherTest, EveryCommitLeavesWhatAWholeConversionWrites) {
    const auto db_path = home_.db(cwd_, std::string(kSession));
    // Held by pointer because one change has to close the store, delete its files and open a new
    // one at the same path.
    auto writer = std::make_unique<StoreWriter>(db_path);
    std::vector<std::string> listed;
    std::vector<std::string> archives;
    std::vector<std::string> turns;
    // A turn record, its prompt's record and its steps' (each a reply's text with its times).
    const auto turn = [&](const std::string& prompt, std::int64_t at,
                          const std::vector<std::pair<std::string, std::int64_t>>& steps) {
        using test::field;
        using test::varint_field;
        // From the inside out: the prompt's record is stored first, and its id goes into the turn
        // as raw bytes.
        std::string inner = field(1, test::bytes_of_hex(writer->add_blob(field(1, prompt) + varint_field(25, at))));
        for (const auto& [text, started] : steps) {
            inner += field(2, test::bytes_of_hex(writer->add_blob(field(1, field(1, text) + varint_field(2, started)))));
        }
        return writer->add_blob(field(1, inner));
    };
    // Puts the text in without escaping it, so callers pass text that is already valid inside a
    // JSON string; the first message below therefore writes its line breaks as \\n.
    const auto json_of = [](const std::string& role, const std::string& text) {
        return R"({"role":")" + role + R"(","content":")" + text + R"("})";
    };
    // Stores the message at once but only notes its id in listed; the root learns of it at the
    // next commit. Changes that call say alone use this gap.
    const auto say = [&](const std::string& role, const std::string& text) {
        listed.push_back(writer->add_blob(json_of(role, text)));
    };
    const auto commit = [&] {
        const auto root = writer->add_root(listed, {"file://" + cwd_}, turns, archives);
        writer->set_meta(meta_json(std::string(kSession), root, "Chat", 1781000000000));
    };
    say("user", "<user_info>\\nWorkspace Path: " + cwd_ + "\\n</user_info>");
    say("user", "Why does make fail?");
    say("assistant", "Running make.");
    commit();
    start();
    // Takes the initial scan's event, so the watcher has converted the chat once and the file
    // exists before the first change.
    ASSERT_EQ(wait_for_events(1).size(), 1u);
    const auto canonical = home_.canonical("shop", std::string(kSession));

    // The bytes are fixed here because they are needed twice: a turn names the step by their hash,
    // and a later change stores it. Bytes that differed at all would leave the turn pointing at
    // nothing.
    const std::string late_step = test::field(1, test::field(1, "Later.") + test::varint_field(2, 1781000605000));
    struct Change {
        std::string name;
        std::function<void()> make;
        // False means only that the inode is not compared; the content is checked for either kind.
        bool appended = false;  // the file grew in place rather than being written anew
    };
    // The changes run in order on the same lists and the same store, so the indexes used in one
    // depend on what those before it did.
    const std::vector<Change> changes{
        {"an exchange added", [&] { say("user", "And now?"); say("assistant", "Now it builds."); commit(); }, true},
        {"another one", [&] { say("user", "Tests?"); commit(); }, true},
        {"an earlier message edited", [&] {
             // An edit is a new blob with another id in the old place. The earlier text stays in
             // the store but is no longer listed.
             listed[1] = writer->add_blob(R"({"role":"user","content":"Why does make fail twice?"})");
             commit();
         }},
        {"a message stored before its root", [&] { say("assistant", "Thinking it over."); }},
        {"its root", [&] { commit(); }},
        {"a root listing a message before it is stored", [&] {
             // The root names the hash of a message that is missing for now, while the reply after
             // it is stored. The next change stores that message without a new root, and it has to
             // turn up in its listed place, before the reply.
             listed.push_back(tessaroke::common::sha256_hex(json_of("user", "Sent late.")));
             say("assistant", "Answered early.");
             commit();
         }},
        {"that message stored", [&] { writer->add_blob(json_of("user", "Sent late.")); }},
        {"a compaction", [&] {
             // The prompt and reply at indexes 1 and 2 move to the archive, and the summary takes
             // index 1. The folder message at 0 stays listed, so the nine ids become eight.
             const auto summary = writer->add_blob(
                 R"({"role":"user","content":[{"type":"text","text":"Summary."}],"providerOptions":{"cursor":{"isSummary":true}}})");
             archives = {writer->add_blob(test::field(1, test::bytes_of_hex(listed[1])) +
                                          test::field(1, test::bytes_of_hex(listed[2])) +
                                          test::field(4, test::bytes_of_hex(summary)))};
             listed.erase(listed.begin() + 1, listed.begin() + 3);
             listed.insert(listed.begin() + 1, summary);
             commit();
         }},
        {"an exchange added after it", [&] { say("user", "Still there?"); commit(); }, true},
        {"a blob removed", [&] {
             // After the compaction index 2 is "And now?". Its id remains in listed, so the new
             // root names a message that has been deleted.
             writer->run("DELETE FROM blobs WHERE id = '" + listed[2] + "'");
             commit();
         }},
        {"the store replaced", [&] {
             // The writer is closed before the files are removed, and -wal and -shm go with the
             // database, because SQLite would otherwise find the old log beside the new file.
             writer.reset();
             for (const char* suffix : {"", "-wal", "-shm"}) {
                 std::filesystem::remove(db_path.string() + suffix);
             }
             writer = std::make_unique<StoreWriter>(db_path);
             // The ids belong to the old store; a root listing them would name messages the new
             // one does not have.
             listed.clear();
             archives.clear();
             turns.clear();
             say("user", "<user_info>\\nWorkspace Path: " + cwd_ + "\\n</user_info>");
             say("user", "A new start.");
             commit();
         }},
        {"an exchange added after that", [&] { say("assistant", "Indeed."); commit(); }, true},
        {"its turn recorded", [&] {
             // Adds no message, only times for those already written, so lines that are in the
             // file have to change.
             turns = {turn("A new start.", 1781000100000, {{"Indeed.", 1781000101000}})};
             commit();
         }},
        {"the turn grown", [&] {
             say("assistant", "More.");
             // Records are named by their content, so a turn cannot be extended in place: a new
             // record with both steps replaces the old id.
             turns.back() = turn("A new start.", 1781000100000, {{"Indeed.", 1781000101000}, {"More.", 1781000102000}});
             commit();
         }},
        {"a turn naming a step not stored yet", [&] {
             say("user", "And later?");
             say("assistant", "Later.");
             // Built by hand because the turn helper stores each step it names, and this step must
             // stay missing until the next change.
             turns.push_back(writer->add_blob(test::field(
                 1, test::field(1, test::bytes_of_hex(writer->add_blob(test::field(1, "And later?") +
                                                                        test::varint_field(25, 1781000600000)))) +
                        test::field(2, test::bytes_of_hex(tessaroke::common::sha256_hex(late_step))))));
             commit();
         }},
        {"that step stored", [&] { writer->add_blob(late_step); }},
    };
    for (const auto& change : changes) {
        // Taken before the change, as the number to compare with. An append keeps the file's
        // inode, while a file written anew and put in its place has another; 0 stands for no file
        // yet.
        const auto inode = std::filesystem::status(canonical).type() == std::filesystem::file_type::regular
                               ? tessaroke::common::file_facts(canonical)->inode
                               : 0;
        change.make();
        std::string expected;
        EXPECT_TRUE(eventually([&] {
            // Worked out again on each try from the store as it stands, and compared with the file
            // until both agree or the time is over.
            expected = whole_conversion(db_path.parent_path());
            return test::read_file(canonical) == expected;
        })) << change.name << ":\n" << test::read_file(canonical) << "\n---\n" << expected;
        if (change.appended) {
            EXPECT_EQ(tessaroke::common::file_facts(canonical)->inode, inode) << change.name;
        }
    }
}

// Each append as the tool makes it: one transaction storing the message and a new root and
// pointing the metadata at it. Every one is followed, however many come.
TEST_F(CursorWatcherTest, EveryAppendCommittedInOneTransactionIsFollowed) {
    StoreWriter writer(home_.db(cwd_, std::string(kSession)));
    // The root is rebuilt from this list for each append, so it grows by one id per round and the
    // earlier messages keep their places.
    std::vector<std::string> listed{
        writer.add_blob(R"({"role":"user","content":"<user_info>\nWorkspace Path: )" + cwd_ + R"(\n</user_info>"})")};
    writer.set_meta(meta_json(std::string(kSession), writer.add_root(listed), "Chat", 1781000000000));
    // As older versions of the tool commit: the WAL is synced before the commit becomes visible.
    writer.run("PRAGMA synchronous=FULL");
    start();
    ASSERT_EQ(wait_for_events(1).size(), 1u);
    const std::string padding(4096, 'x');
    for (int i = 0; i < 50; ++i) {
        // The number makes each text unique in the file, and the space behind it keeps "Reply 1"
        // from being found in "Reply 10". The padding makes each message longer than 4 KB.
        const std::string text = fmt::format("Reply {} {}", i, padding);
        // Takes the write lock at the start, so that the message, the root and the metadata become
        // visible together at COMMIT.
        writer.run("BEGIN IMMEDIATE");
        listed.push_back(writer.add_blob(R"({"role":"assistant","content":")" + text + R"("})"));
        writer.set_meta(meta_json(std::string(kSession), writer.add_root(listed), "Chat", 1781000000000));
        writer.run("COMMIT");
        std::vector<events::types::SessionUpdated> seen;
        // Waits for this append before making the next, so a missed commit is reported with its
        // number and cannot be hidden by a later one.
        ASSERT_TRUE(eventually([&] {
            for (auto& event : take_events()) {
                seen.push_back(std::move(event));
            }
            return !seen.empty() && test::read_file(seen.back().file_path).find(text) != std::string::npos;
        })) << "append " << i;
    }
}

TEST_F(CursorWatcherTest, RefusesWhatItCannotWatch) {
    // A configuration left at its defaults is not enabled; saving it replaces the one SetUp saved.
    config::ProviderConfig disabled;
    ASSERT_TRUE(config::save_provider_config("cursor", disabled).has_value());
    EXPECT_EQ(CursorWatcher::create({}, nullptr, bus_).error(), "Cursor provider is not enabled");
    config::ProviderConfig enabled;
    enabled.enabled = true;
    ASSERT_TRUE(config::save_provider_config("cursor", enabled).has_value());
    // The provider is enabled again by now, so the missing folder is the only reason left to
    // refuse. No watcher is kept in this test, and teardown has none to wait for.
    std::filesystem::remove_all(home_.chats());
    EXPECT_EQ(CursorWatcher::create({}, nullptr, bus_).error(),
              "Cursor chats directory not found: " + home_.chats().string());
}

// Needs no home, database or watcher, as loop_texts() takes no arguments, hence a plain TEST
// instead of the fixture.
TEST(CursorWatcherTexts, LoopErrorsGoToTheApplicationLogUnderTheWatcher) {
    const auto texts = loop_texts();
    EXPECT_EQ(texts.error_label, "Filesystem watch");
    EXPECT_EQ(texts.app_log_target, "tessaroke::providers::cursor::watcher");
    EXPECT_EQ(texts.stopped, "🛑 Cursor watcher shutting down");
}

}  // namespace
}  // namespace tessaroke::providers::cursor::watcher
