/*
 * Runs a real watcher on a temporary home, changes its tree or database, and checks the session
 * events on the bus, the log and the canonical transcripts. The watcher reads its settings from
 * the saved configuration, so a test saves that before creating it, then writes to the store and
 * collects events. The watcher works apart from the test's thread, but takes its time from a clock
 * the test moves, so a change becomes due when the test says so. What a rebuild writes is
 * compared, in several tests, with a conversion of the whole session made straight from the store.
 * The loop reads the fixture's clock, so it has to be over before the fixture goes.
 */
#include "providers/opencode/watcher.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <variant>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "providers/opencode/converter.h"
#include "providers/opencode/parser.h"
#include "providers/opencode/opencode_fixture.h"
#include "support/eventually.h"

namespace tessaroke::providers::opencode::watcher {
namespace {

using namespace std::chrono_literals;
using test::FixtureHome;
using test::LogLine;
using test::replace_all;

// Must run before the watcher is created, which finds the folder, the selection and the enabled
// flag in what is saved here. A failed save is recorded as a failure, but the assertion leaves
// this function and not the calling test.
void configure(const std::string& selection = "ALL", std::vector<std::string> selected = {},
               const std::string& home = "~/.local/share/opencode", bool enabled = true) {
    config::ProviderConfig config;
    config.enabled = enabled;
    config.home_directory = home;
    config.project_selection = selection;
    config.selected_projects = std::move(selected);
    ASSERT_TRUE(config::save_provider_config("opencode", config).has_value());
}

class OpenCodeWatcherTest : public ::testing::Test {
protected:
    // A clock that moves only when the test moves it, so the quiet time is the test's to end.
    Timing timing() {
        // The watcher's loop calls this through the captured fixture, so the fixture must outlive
        // the loop. The quiet time is 1000 ms of this clock, not of real time.
        return Timing{[this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms_.load())); },
                      1000ms};
    }

    // The fixture keeps ownership: the pointer returned is good until release() or the next
    // start(), and null when creation failed, which callers check first.
    OpenCodeWatcher* start() {
        release();
        // The first argument names no folder of the home, and changes are seen all the same: what
        // is watched follows from the configuration.
        auto created = OpenCodeWatcher::create({"ignored"}, nullptr, bus_, timing());
        EXPECT_TRUE(created.has_value()) << created.error();
        watcher_ = created ? std::move(*created) : nullptr;
        return watcher_.get();
    }

    void release() {
        if (watcher_) {
            // The waiter is taken first because the watcher is gone after the reset, while the
            // loop may still be finishing. Waiting for it keeps the loop from reading a clock that
            // no longer exists.
            const auto finished = watcher_->finished_waiter();
            watcher_.reset();
            EXPECT_TRUE(finished(20s));
        }
    }
    // Runs before the members are destroyed, also when an assertion has ended the test early.
    void TearDown() override { release(); }

    // Moves the clock past the quiet time every 0.7 s, so that the notifications of what was
    // just written reach the processor first, until an event comes (or about 40 s pass: a
    // loaded machine running the sanitizer build is slow to look); then the events that follow,
    // until none comes for a while. Where nothing is expected, fewer rounds say so soon enough.
    std::vector<events::types::SessionUpdated> settle(int rounds = 40) {
        std::vector<events::types::SessionUpdated> updates;
        // A round takes about a second of real time, so settle(4) gives up after about 4 s and
        // settle(12) after about 12 s, each followed by the last wait of 1.5 s below.
        for (int round = 0; round < rounds && updates.empty(); ++round) {
            std::this_thread::sleep_for(700ms);
            // One move is as long as the quiet time, so a session whose last change was noticed
            // before it is due right after it.
            clock_ms_ += 1000;
            auto received = events_.recv_for(300ms);
            // A wait that ends without a session event leaves another alternative in the variant,
            // so the pointer is null and the next round begins.
            if (auto* event = std::get_if<events::types::SessionEvent>(&received)) {
                updates.push_back(std::get<events::types::SessionUpdated>(event->payload));
            }
        }
        // The clock stands still from here, so this gathers what the moves above set going. A
        // needless second rebuild shows up as a second entry and fails the tests that expect one.
        for (;;) {
            auto received = events_.recv_for(1500ms);
            auto* event = std::get_if<events::types::SessionEvent>(&received);
            if (event == nullptr) {
                return updates;
            }
            EXPECT_EQ(event->provider, "opencode");
            updates.push_back(std::get<events::types::SessionUpdated>(event->payload));
        }
    }

    // Writes step after step (write(n)), the clock moving less than the quiet time between two,
    // so the session never goes quiet, until an update comes: the step it came after, or none
    // when 40 steps bring none.
    std::optional<int> stream_until_update(const std::function<void(int)>& write) {
        // The writes are 300 ms of the clock apart and the quiet time is 1000 ms, so a watcher
        // that waited for quiet alone would show nothing in all 40 steps.
        for (int step = 0; step < 40; ++step) {
            write(step);
            clock_ms_ += 300;
            // The wait for an event is also the real pause between two writes, giving the watcher
            // time to notice each.
            if (std::holds_alternative<events::types::SessionEvent>(events_.recv_for(300ms))) {
                return step;
            }
        }
        return std::nullopt;
    }

    // A session written without a pause is still shown while the writes go on; once they
    // stop, what was left is shown, and a burst after that is one update.
    void expect_updates_while_streaming(const std::function<void(int)>& write, const std::filesystem::path& canonical) {
        const auto step = stream_until_update(write);
        ASSERT_TRUE(step.has_value()) << "no update while the writes went on";
        // Which step is in the file depends on timing, so any of them will do.
        EXPECT_NE(test::read_file(canonical).find("Step "), std::string::npos);
        // The last streamed writes may or may not still owe an update, so what comes is dropped.
        // Without this it would be counted with the burst.
        settle(4);
        // The clock does not move between these three writes. Their numbers lie above the streamed
        // ones, which end at 39, so "Step 102" below can only come from this burst.
        for (int burst = 100; burst < 103; ++burst) {
            write(burst);
        }
        EXPECT_EQ(settle().size(), 1u);
        EXPECT_NE(test::read_file(canonical).find("Step 102"), std::string::npos);
    }

    // What converting the session whole from the store writes.
    std::string whole_conversion(const std::string& session_id) const {
        // Reads the store afresh and takes nothing from the watcher, so it can serve as the
        // reference. If parsing fails, the failure is recorded and an empty text is converted in
        // its place, so the caller's comparison goes on without an exception.
        auto session = parser::OpenCodeParser(home_.data()).parse_session(session_id);
        EXPECT_TRUE(session.has_value()) << session.error();
        auto canonical = converter::convert_opencode_jsonl_to_canonical(session ? parser::make_text(session->lines) : "");
        return canonical.value_or("");
    }

    static std::vector<std::string> ids_of(const std::vector<events::types::SessionUpdated>& updates) {
        std::vector<std::string> ids;
        for (const auto& update : updates) {
            ids.push_back(update.session_id);
        }
        return ids;
    }

    // Declared first and so destroyed last, after the watcher, the bus and the receiver that work
    // on it.
    FixtureHome home_;
    // Written by the test and read by the watcher's loop on another thread, hence atomic.
    std::atomic<std::int64_t> clock_ms_{1'000'000};
    events::bus::EventBus bus_ = events::bus::EventBus::create(100).value();
    // Subscribed while the fixture is built, before a watcher exists: publishing on a bus without
    // a listener fails, and an event sent before the subscription would be missed.
    events::bus::EventReceiver events_ = bus_.subscribe();
    std::unique_ptr<OpenCodeWatcher> watcher_;
};

TEST_F(OpenCodeWatcherTest, ABurstOfTreeWritesGivesOneRebuild) {
    configure();
    ASSERT_NE(start(), nullptr);
    const std::string text = R"({"type":"text","text":"Step )";
    // The five texts go to one part file, whose path names its message but not its session. The
    // watcher has to find ses_9f3a1c from msg_60c4b1.
    for (int step = 0; step < 5; ++step) {
        test::write_file(home_.storage() / "part/msg_60c4b1/prt_60c4b6.json", text + std::to_string(step) + R"("})");
    }
    // The same bytes are written again, so the text does not change, but the write is a change in
    // another folder of the same session and must join the burst.
    test::write_file(home_.storage() / "message/ses_9f3a1c/msg_60c4b1.json",
                     test::read_file(home_.storage() / "message/ses_9f3a1c/msg_60c4b1.json"));
    const auto updates = settle();
    ASSERT_EQ(ids_of(updates), std::vector<std::string>{"ses_9f3a1c"});
    EXPECT_EQ(updates[0].project_name, "app");
    EXPECT_EQ(updates[0].file_path, home_.canonical("app", "ses_9f3a1c").string());
    const std::string written = test::read_file(home_.canonical("app", "ses_9f3a1c"));
    EXPECT_EQ(updates[0].file_size, written.size());
    // Step 4 is the last of the five, so the rebuild ran after the burst and not in the middle of
    // it.
    EXPECT_NE(written.find("Step 4"), std::string::npos);
    // Counts conversions, not events: a second rebuild that published nothing would be caught
    // here.
    EXPECT_EQ(home_.log_starting("📝").size(), 1u);
}

TEST_F(OpenCodeWatcherTest, ATreeFileRewrittenWithoutAPauseIsShownWhileItIsWritten) {
    configure();
    ASSERT_NE(start(), nullptr);
    expect_updates_while_streaming(
        [&](int step) {
            test::write_file(home_.storage() / "part/msg_60c4b1/prt_60c4b6.json",
                             fmt::format(R"({{"type":"text","text":"Step {}"}})", step));
        },
        home_.canonical("app", "ses_9f3a1c"));
}

TEST_F(OpenCodeWatcherTest, ARowRewrittenWithoutAPauseIsShownWhileItIsWritten) {
    home_.install_database();
    configure();
    ASSERT_NE(start(), nullptr);
    SQLite::Database db(home_.database().string(), SQLite::OPEN_READWRITE);
    // In this mode a reader does not block the writer, so the watcher can look at the database
    // while the test keeps writing through its own connection.
    db.exec("PRAGMA journal_mode=WAL");
    expect_updates_while_streaming(
        [&](int step) {
            // A streamed text part: the same row replaced at each delta.
            SQLite::Statement upsert(db, "INSERT OR REPLACE INTO part VALUES ('prt_70a002c', 'msg_70a002', 'ses_9e01', ?, ?, ?)");
            upsert.bind(1, static_cast<std::int64_t>(1767500000000));
            // The creation time stays and the update time grows by a millisecond per step: step 5
            // is stamped 1767500000005.
            upsert.bind(2, static_cast<std::int64_t>(1767500000000 + step));
            upsert.bind(3, fmt::format(R"({{"type":"text","text":"Step {}"}})", step));
            upsert.exec();
        },
        home_.canonical("notes", "ses_9e01"));
}

TEST_F(OpenCodeWatcherTest, TheSelectionFiltersMessageAndPartChangesAlike) {
    // The name "gone" matches no project. It is dropped, not refused, and the log below counts the
    // one project left.
    configure("SELECTED", {"notes", "gone"});
    ASSERT_NE(start(), nullptr);
    EXPECT_EQ(home_.log_starting("📁"), (std::vector<LogLine>{{"INFO", "📁 Monitoring 1 OpenCode projects: notes"}}));
    // Of these four writes the first two belong to the app project, one through its session's
    // folder and one through its message, and must both be filtered out. The project file at the
    // end maps to no session. That leaves the part of msg_70a002, which belongs to ses_9e01 in
    // notes.
    test::write_file(home_.storage() / "message/ses_9f3a1c/msg_60c4b9.json", R"({"role":"user","time":{"created":1}})");
    test::write_file(home_.storage() / "part/msg_60c4b1/prt_60c4b9.json", R"({"type":"text","text":"app"})");
    test::write_file(home_.storage() / "part/msg_70a002/prt_70a002c.json", R"({"type":"text","text":"notes"})");
    test::write_file(home_.storage() / "project/4b825dc6.json",
                     test::read_file(home_.storage() / "project/4b825dc6.json"));
    EXPECT_EQ(ids_of(settle()), std::vector<std::string>{"ses_9e01"});
}

// A failing rebuild is tried again on the passes after, without the session changing, until
// what fails is mended; each distinct failure is logged once.
TEST_F(OpenCodeWatcherTest, AFailingRebuildIsLoggedOnceAndTriedAgainUntilItSucceeds) {
    // The good text is prepared in advance, because the file in the home is overwritten with a
    // torn one.
    const std::string project_file = home_.fill(test::read_file(test::kFixtures / "storage/project/4b825dc6.json"));
    const struct {
        const char* what;
        std::function<void()> fail;
        std::string session_id;
        std::string error;  // the start of the logged text
        std::function<void()> mend;
    } cases[] = {
        {"a torn project file",
         [&] {
             // The torn project file would go unnoticed alone. The sound part written after it is
             // what makes the session due, and the rebuild then fails on the project.
             test::write_file(home_.storage() / "project/4b825dc6.json", "{");
             test::write_file(home_.storage() / "part/msg_60c4b1/prt_60c4b6.json", R"({"type":"text","text":"again"})");
         },
         "ses_9f3a1c",
         "Failed to aggregate session ses_9f3a1c: Failed to parse OpenCode session ses_9f3a1c: Failed to parse project "
         "JSON: ",
         // Project files map to no session: only the retry can see this.
         [&] { test::write_file(home_.storage() / "project/4b825dc6.json", project_file); }},
    };
    configure();
    ASSERT_NE(start(), nullptr);
    for (const auto& c : cases) {
        c.fail();
        // The clock passes the quiet time in each of the 12 rounds, which leaves room for many
        // attempts. None may publish, and the check below wants one logged error for all of them.
        EXPECT_TRUE(settle(12).empty()) << c.what;
        const auto errors = home_.log_starting("Failed to aggregate session " + c.session_id);
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0].level, "ERROR");
        EXPECT_TRUE(errors[0].message.starts_with(c.error)) << errors[0].message;
        c.mend();
        // No file of the session changed since the failure, so this update can only come from a
        // repeated attempt.
        EXPECT_EQ(ids_of(settle()), std::vector<std::string>{c.session_id}) << c.what;
    }
}

TEST_F(OpenCodeWatcherTest, ARebuildNobodyHeardOfIsPublishedAgain) {
    configure();
    // A bus nobody listens to yet: the first publish fails.
    auto bus = events::bus::EventBus::create(10).value();
    // The fixture's bus has a listener, so this test needs its own. The watcher is still handed to
    // the fixture, so that TearDown ends it and waits for its loop.
    auto created = OpenCodeWatcher::create({"ignored"}, nullptr, bus, timing());
    ASSERT_TRUE(created.has_value()) << created.error();
    watcher_ = std::move(*created);
    test::write_file(home_.storage() / "part/msg_60c4b1/prt_60c4b6.json", R"({"type":"text","text":"late"})");
    ASSERT_TRUE(tessaroke::testing::eventually([&] {
        // The clock has to move inside the condition, or the quiet time would not end and no
        // rebuild would be tried.
        clock_ms_ += 1000;
        std::this_thread::sleep_for(100ms);
        return !home_.log_starting("Failed to publish session event").empty();
    }));
    // Subscribed after the failure was logged and with no further change to the store, so an event
    // received here is the earlier rebuild being published again.
    auto receiver = bus.subscribe();
    std::optional<events::types::SessionEvent> event;
    for (int round = 0; round < 30 && !event; ++round) {
        clock_ms_ += 1000;
        auto received = receiver.recv_for(300ms);
        if (auto* got = std::get_if<events::types::SessionEvent>(&received)) {
            event = *got;
        }
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<events::types::SessionUpdated>(event->payload).session_id, "ses_9f3a1c");
}

TEST_F(OpenCodeWatcherTest, TwoRowsWrittenInOneMillisecondAreBothFound) {
    home_.install_database();
    configure();
    ASSERT_NE(start(), nullptr);
    SQLite::Database db(home_.database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA journal_mode=WAL");
    // Creation and update time are the same value, so the caller alone decides whether two rows
    // share a millisecond.
    const auto add_part = [&](const std::string& id, const std::string& text, std::int64_t updated) {
        SQLite::Statement insert(db, "INSERT INTO part VALUES (?, 'msg_70a002', 'ses_9e01', ?, ?, ?)");
        insert.bind(1, id);
        insert.bind(2, static_cast<std::int64_t>(updated));
        insert.bind(3, static_cast<std::int64_t>(updated));
        insert.bind(4, R"({"type":"text","text":")" + text + R"("})");
        insert.exec();
    };
    add_part("prt_70a002c", "first", 1767500000000);
    ASSERT_EQ(ids_of(settle()), std::vector<std::string>{"ses_9e01"});
    EXPECT_NE(test::read_file(home_.canonical("notes", "ses_9e01")).find("first"), std::string::npos);
    // A second write in the same millisecond as the last one seen.
    add_part("prt_70a002d", "second", 1767500000000);
    // A search for update times greater than the last one seen would find nothing, as both rows
    // carry 1767500000000.
    ASSERT_EQ(ids_of(settle()), std::vector<std::string>{"ses_9e01"});
    EXPECT_NE(test::read_file(home_.canonical("notes", "ses_9e01")).find("second"), std::string::npos);
    // Writes to other tables change no session.
    db.exec("CREATE TABLE todo (x)");
    EXPECT_TRUE(settle(12).empty());
}

// Rows added after the last conversion are appended; anything else is converted whole. Either
// way the canonical file is what a whole conversion writes.
TEST_F(OpenCodeWatcherTest, AddedRowsAreAppendedAndTheFileIsWhatAWholeConversionWrites) {
    home_.install_database();
    configure();
    ASSERT_NE(start(), nullptr);
    SQLite::Database db(home_.database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA journal_mode=WAL");
    std::int64_t now = 1767500000000;
    // Each statement gets a time one millisecond after the last, and every @NOW@ in it the same
    // one, so the columns and the time inside the JSON agree.
    const auto run = [&](const std::string& sql) {
        db.exec(replace_all(sql, "@NOW@", std::to_string(++now)));
    };
    const auto message = [&](const std::string& id) {
        run("INSERT INTO message VALUES ('" + id + "', 'ses_9e01', @NOW@, @NOW@, "
            "'{\"role\":\"assistant\",\"time\":{\"created\":@NOW@},\"modelID\":\"m\"}')");
    };
    // Inserting or replacing lets one helper add a part and rewrite it: calling it again with a
    // known id stands for a streamed delta.
    const auto part = [&](const std::string& id, const std::string& owner, const std::string& text) {
        run("INSERT OR REPLACE INTO part VALUES ('" + id + "', '" + owner + "', 'ses_9e01', @NOW@, @NOW@, "
            "'{\"type\":\"text\",\"text\":\"" + text + "\"}')");
    };
    const auto whole = [&] { return whole_conversion("ses_9e01"); };
    // Counts from the start of the test, since the log is not cleared between steps, so the loop
    // below compares it with a running sum.
    const auto appends = [&] {
        std::size_t n = 0;
        for (const auto& line : home_.log_starting("📝 Aggregated session ses_9e01")) {
            n += line.message.find("bytes appended") != std::string::npos;
        }
        return n;
    };
    // The steps build on the rows left by those before them and cannot be reordered. The flag says
    // whether the update is expected to extend the file or to write it anew.
    const struct {
        const char* what;
        std::function<void()> change;
        bool appended;
    } steps[] = {
        {"a new message, first seen", [&] { message("msg_70a003"); part("prt_70a003a", "msg_70a003", "one"); }, false},
        {"new messages", [&] {
             message("msg_70a004");
             part("prt_70a004a", "msg_70a004", "two");
             message("msg_70a005");
             part("prt_70a005a", "msg_70a005", "three");
             part("prt_70a005b", "msg_70a005", "four");
         }, true},
        {"a part of a message already written", [&] { part("prt_70a005c", "msg_70a005", "late"); }, false},
        {"a reply streamed into a new message", [&] {
             // The clock stands still during these writes, so the message is not in the transcript
             // yet when its rows are read. It goes in once, with the text "str", and counts as one
             // append.
             message("msg_70a006");
             for (const char* text : {"s", "st", "str"}) {
                 part("prt_70a006a", "msg_70a006", text);
             }
         }, true},
        {"an earlier part rewritten", [&] { part("prt_70a004a", "msg_70a004", "two, edited"); }, false},
        {"a removed part, then a new message", [&] {
             // The new message alone would look like something to append, but that would leave the
             // removed part's text in the file.
             run("DELETE FROM part WHERE id = 'prt_70a003a'");
             message("msg_70a007");
         }, false},
        {"the file replaced by another writer, then a new message", [&] {
             // An append assumes the file is still the one written last. Here it would add lines
             // after "{}", so the replaced file must be noticed and written whole.
             test::write_file(home_.canonical("notes", "ses_9e01"), "{}");
             message("msg_70a008");
         }, false},
        {"a reply cut off before its first part", [&] { message("msg_70a009"); }, true},
        // An update in place keeps the row's rowid: only its update time shows it.
        {"an old part edited in place", [&] {
             run("UPDATE part SET data = '{\"type\":\"text\",\"text\":\"two, again\"}', time_updated = @NOW@ "
                 "WHERE id = 'prt_70a004a'");
         }, false},
        {"a removed message, nothing written after it", [&] { run("DELETE FROM message WHERE id = 'msg_70a009'"); },
         false},
        {"rows added after those", [&] { message("msg_70a00a"); part("prt_70a00aa", "msg_70a00a", "on"); }, true},
        // The part with the greatest rowid removed and a new one given that rowid again, in one
        // commit: nothing above the greatest rowid seen.
        {"a new part taking the rowid of a removed one", [&] {
             run("BEGIN; DELETE FROM part WHERE id = 'prt_70a00aa'; "
                 "INSERT INTO part VALUES ('prt_70a00ab', 'msg_70a00a', 'ses_9e01', @NOW@, @NOW@, "
                 "'{\"type\":\"text\",\"text\":\"reused\"}'); COMMIT");
         }, false},
        // Clocks of other machines: a row a day ahead, edits and replacements dated before it.
        {"a part stamped a day ahead", [&] {
             message("msg_70a00b");
             // 86400000 ms is one day, so this row now holds the greatest update time in the table
             // by far.
             run("INSERT INTO part VALUES ('prt_70a00ba', 'msg_70a00b', 'ses_9e01', @NOW@, @NOW@ + 86400000, "
                 "'{\"type\":\"text\",\"text\":\"SECOND\"}')");
         }, true},
        {"that part edited in place later, its time behind the one ahead", [&] {
             // The new time is later than the edit before it, yet almost a day behind the one this
             // row had. A comparison with the greatest time seen would miss it.
             run("UPDATE part SET data = '{\"type\":\"text\",\"text\":\"AFTERSKEW\"}', time_updated = @NOW@ "
                 "WHERE id = 'prt_70a00ba'");
         }, false},
        {"an old part edited in place, its time set back", [&] {
             // Both signs of news are missing: the rowid stays, and the time is older than what
             // was already read.
             run("UPDATE part SET data = '{\"type\":\"text\",\"text\":\"two, thrice\"}', "
                 "time_updated = @NOW@ - 86400000 WHERE id = 'prt_70a004a'");
         }, false},
        {"a part removed and a new one given its rowid with an older time", [&] {
             run("BEGIN; DELETE FROM part WHERE id = 'prt_70a00ba'; "
                 "INSERT INTO part VALUES ('prt_70a00bb', 'msg_70a00b', 'ses_9e01', @NOW@ - 86400000, "
                 "@NOW@ - 86400000, '{\"type\":\"text\",\"text\":\"FIRST\"}'); COMMIT");
         }, false},
        {"the database replaced by a copy holding one more message", [&] {
             const auto copy = home_.data() / "copy.db";
             // The store's log must be empty first, or it would be read over the copy; a look of
             // the watcher holding a read open makes the checkpoint busy for a moment.
             while (db.execAndGet("PRAGMA wal_checkpoint(TRUNCATE)").getInt() != 0) {
                 std::this_thread::sleep_for(10ms);
             }
             // Writes a complete database to a new file, which is then changed apart from the
             // watched one.
             run("VACUUM INTO '" + copy.string() + "'");
             {
                 // The inner block closes this connection before the rename, so the copy is
                 // complete on disk when it takes the other's place.
                 SQLite::Database other(copy.string(), SQLite::OPEN_READWRITE);
                 other.exec(replace_all("INSERT INTO message VALUES ('msg_70a00c', 'ses_9e01', @NOW@, @NOW@, "
                                        "'{\"role\":\"assistant\",\"time\":{\"created\":@NOW@},\"modelID\":\"m\"}')",
                                        "@NOW@", std::to_string(++now)));
             }
             // The rename swaps the file in one step, so the watcher finds the old database or the
             // new one. The connection above still has the replaced file open, so a later step
             // writing through it would not reach the new one: this step has to stay last.
             std::filesystem::rename(copy, home_.database());
         }, false},
    };
    std::size_t appended = 0;
    for (const auto& step : steps) {
        step.change();
        ASSERT_EQ(ids_of(settle()), std::vector<std::string>{"ses_9e01"}) << step.what;
        EXPECT_EQ(test::read_file(home_.canonical("notes", "ses_9e01")), whole()) << step.what;
        // A flag adds 0 or 1: the sum is 1 after the second step and 5 at the end. Comparing it
        // after every step also catches an append where a whole conversion was due.
        appended += step.appended;
        EXPECT_EQ(appends(), appended) << step.what;
    }
}

// Random edits of every kind, dated by clocks ahead, behind and in step, from a fixed seed:
// after each the file is what a whole conversion of the store writes.
TEST_F(OpenCodeWatcherTest, RandomEditsLeaveTheFileAWholeConversionWrites) {
    home_.install_database();
    configure();
    ASSERT_NE(start(), nullptr);
    SQLite::Database db(home_.database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA journal_mode=WAL");
    // This generator's numbers are fixed by the standard, and pick() takes a plain remainder
    // instead of a library distribution, so a failing step can be repeated on another machine.
    std::mt19937 random(20261216);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::int64_t now = 1767500000000;
    std::int64_t skew = 0;
    // A time in step, a day ahead or a day behind; never one a row had before.
    const auto time = [&] {
        // Both counters move on every call, whichever time is picked. Counted from the start
        // value, the first call offers +1, a day +2 and minus a day -1, the second +2, a day +4
        // and minus a day -2, so no value comes twice.
        ++now;
        ++skew;
        const std::int64_t day = 86'400'000;
        const std::int64_t times[] = {now, now + day + skew, now - day - 2 * skew};
        return std::to_string(times[pick(3)]);
    };
    // The session's rows at the start. The edits keep both lists in step with the tables, so that
    // a picked id is one that exists.
    std::vector<std::string> messages{"msg_70a001", "msg_70a002"};
    std::vector<std::string> parts{"prt_70a001a", "prt_70a001b", "prt_70a002a", "prt_70a002b"};
    std::size_t next = 0;
    // Each text carries a new number, so an edit that is missed leaves a visible difference in the
    // transcript.
    const auto text = [&] { return "'{\"type\":\"text\",\"text\":\"edit " + std::to_string(next++) + "\"}'"; };
    const auto new_part = [&](const std::string& owner) {
        // The id uses the counter before text() below moves it on: at 7 the part is prt_800007,
        // and the next one gets another id.
        const std::string id = fmt::format("prt_80{:04}", next);
        const std::string at = time();
        db.exec("INSERT INTO part VALUES ('" + id + "', '" + owner + "', 'ses_9e01', " + at + ", " + at + ", " + text() +
                ")");
        parts.push_back(id);
    };
    const auto whole = [&] { return whole_conversion("ses_9e01"); };
    const std::function<std::string()> edits[] = {
        [&] {
            const std::string id = fmt::format("msg_80{:04}", next++);
            const std::string at = time();
            db.exec("INSERT INTO message VALUES ('" + id + "', 'ses_9e01', " + at + ", " + at +
                    ", '{\"role\":\"assistant\",\"time\":{\"created\":" + at + "},\"modelID\":\"m\"}')");
            messages.push_back(id);
            new_part(id);
            return "a new message";
        },
        [&] {
            new_part(messages[pick(messages.size())]);
            return "a new part";
        },
        [&] {
            // The row keeps its rowid, and its new time may lie before the old one, so neither has
            // to grow.
            db.exec("UPDATE part SET data = " + text() + ", time_updated = " + time() + " WHERE id = '" +
                    parts[pick(parts.size())] + "'");
            return "a part edited in place";
        },
        [&] {
            // Id, owner and creation time are copied from the row itself, while the update time
            // and the text are new.
            db.exec("INSERT OR REPLACE INTO part SELECT id, message_id, session_id, time_created, " + time() + ", " +
                    text() + " FROM part WHERE id = '" + parts[pick(parts.size())] + "'");
            return "a part replaced";
        },
        [&] {
            // One part is kept, because pick() cannot divide by an empty list. With a single part
            // left this edit changes nothing.
            if (parts.size() > 1) {
                const std::size_t at = pick(parts.size());
                db.exec("DELETE FROM part WHERE id = '" + parts[at] + "'");
                parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at));
            }
            return "a part removed";
        },
        [&] {
            // The greatest rowid given again, in one commit.
            SQLite::Statement last(db, "SELECT id FROM part ORDER BY rowid DESC LIMIT 1");
            last.executeStep();
            const std::string removed = last.getColumn(0).getString();
            last.reset();
            // The removal and the new part are committed together, so the watcher cannot look at
            // the table between them.
            db.exec("BEGIN");
            db.exec("DELETE FROM part WHERE id = '" + removed + "'");
            std::erase(parts, removed);
            new_part(messages[pick(messages.size())]);
            db.exec("COMMIT");
            return "a removed part's rowid given to a new one";
        },
    };
    for (int step = 0; step < 30; ++step) {
        const std::string what = edits[pick(std::size(edits))]();
        // Taken from the store right after the edit. Nothing else writes to it, so it stays valid
        // during the wait below.
        const std::string expected = whole();
        // Waits for the file and not for an event, because an edit may change nothing, as a
        // removal with one part left does, and would then bring no event.
        EXPECT_TRUE(tessaroke::testing::eventually([&] {
            clock_ms_ += 1000;
            return test::read_file(home_.canonical("notes", "ses_9e01")) == expected;
        })) << "step " << step << ": " << what;
    }
}

TEST_F(OpenCodeWatcherTest, StartFailures) {
    // Each case spoils one setting and keeps the others usable, so the message shows which check
    // refused.
    const struct {
        std::string selection;
        std::vector<std::string> selected;
        std::string home;
        bool enabled;
        std::string error;
    } cases[] = {
        {"ALL", {}, "~/.local/share/opencode", false, "OpenCode provider is not enabled"},
        {"ALL", {}, "~/missing", true, "OpenCode home directory does not exist: " + (home_.root() / "missing").string()},
        {"SELECTED", {"nowhere"}, "~/.local/share/opencode", true, "No valid projects selected for watching"},
    };
    for (const auto& c : cases) {
        configure(c.selection, c.selected, c.home, c.enabled);
        auto created = OpenCodeWatcher::create({}, nullptr, bus_, timing());
        // A creation that succeeds gives an empty text, which equals none of the expected errors,
        // so it fails the comparison.
        EXPECT_EQ(created.has_value() ? "" : created.error(), c.error);
    }
    // The data folder itself stays and holds no database, so the error names the missing storage
    // folder and not the home directory.
    std::filesystem::remove_all(home_.storage());
    configure();
    auto created = OpenCodeWatcher::create({}, nullptr, bus_, timing());
    EXPECT_EQ(created.has_value() ? "" : created.error(),
              "OpenCode storage directory does not exist: " + (home_.data() / "storage").string());
}

TEST_F(OpenCodeWatcherTest, StopEndsTheLoop) {
    configure();
    auto* watcher = start();
    ASSERT_NE(watcher, nullptr);
    EXPECT_TRUE(watcher->get_status().is_running);
    watcher->stop();
    // The status changes with the call to stop(), while the loop may still be on its way out. The
    // wait below is what shows that it ended.
    EXPECT_FALSE(watcher->get_status().is_running);
    EXPECT_TRUE(watcher->finished_waiter()(20s));
    // The loop may end before the stopping line is written.
    EXPECT_THAT(home_.log_starting("🛑"), ::testing::UnorderedElementsAre(
                                             LogLine{"INFO", "🛑 Stopping OpenCode file monitoring"},
                                             LogLine{"INFO", "🛑 OpenCode file monitoring stopped"}));
}

}  // namespace
}  // namespace tessaroke::providers::opencode::watcher

namespace tessaroke::providers::opencode::watcher {
namespace {

// OpenCode 2's rows are followed as OpenCode 1's: a message added and one rewritten in place
// (as a streamed reply is) are each seen.
TEST_F(OpenCodeWatcherTest, OpenCode2MessagesAddedAndRewrittenAreSeen) {
    // This database keeps messages in session_message with their content in one JSON column, so
    // the changes below touch no part rows.
    home_.install_database(test::kFixtures / "opencode2.sql");
    configure();
    ASSERT_NE(start(), nullptr);
    SQLite::Database db(home_.database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec(R"(INSERT INTO session_message VALUES ('msg_a6', 'ses_v2a', 'user', 6, 1797535907000, 1797535907000, '{"time":{"created":1797535907000},"text":"One more thing"}'))");
    auto updates = settle();
    ASSERT_EQ(ids_of(updates), std::vector<std::string>{"ses_v2a"});
    EXPECT_EQ(updates[0].file_path, home_.canonical("app", "ses_v2a").string());
    EXPECT_NE(test::read_file(home_.canonical("app", "ses_v2a")).find("One more thing"), std::string::npos);
    // The rewrite names just the message. The watcher has to find its session, ses_v2c, from the
    // row, and the other session must stay quiet.
    db.exec(R"(UPDATE session_message SET data = '{"time":{"created":1797535905910},"content":[{"type":"text","text":"Found two files."}],"finish":"stop","tokens":{"input":300,"output":20,"reasoning":0,"cache":{"read":0,"write":0}}}', time_updated = 1797535908000 WHERE id = 'msg_c2')");
    ASSERT_EQ(ids_of(settle()), std::vector<std::string>{"ses_v2c"});
    const std::string child = test::read_file(home_.canonical("app", "ses_v2c"));
    EXPECT_NE(child.find("Found two files."), std::string::npos);
    EXPECT_EQ(child, whole_conversion("ses_v2c"));
}

// A message file caught half-written leaves the transcript written last where it is, and the
// session is converted again once the file reads.
TEST_F(OpenCodeWatcherTest, ATornMessageFileNeverMovesTheSession) {
    configure();
    ASSERT_NE(start(), nullptr);
    const auto message = home_.storage() / "message/ses_9e01/msg_70a001.json";
    // Kept so that the file can be restored to exactly the same bytes later.
    const std::string whole = test::read_file(message);
    // A sound write comes first, so that a transcript exists and the test can show that the torn
    // files leave it alone.
    test::write_file(home_.storage() / "part/msg_70a002/prt_70a002c.json", R"({"type":"text","text":"first"})");
    ASSERT_EQ(ids_of(settle()), std::vector<std::string>{"ses_9e01"});
    const auto canonical = home_.canonical("notes", "ses_9e01");
    const std::string before = test::read_file(canonical);
    // Half of the text is not valid JSON, and with the file broken below neither of these two
    // messages can be read.
    test::write_file(message, whole.substr(0, whole.size() / 2));
    test::write_file(home_.storage() / "message/ses_9e01/msg_70a002.json", "{");
    EXPECT_TRUE(settle(4).empty());
    EXPECT_EQ(test::read_file(canonical), before);
    // A conversion that went ahead and fell back on a substitute folder name would leave its
    // transcript in one of these two places.
    EXPECT_FALSE(std::filesystem::exists(home_.root() / ".tessaroke/sessions/opencode/unknown-folder"));
    EXPECT_FALSE(std::filesystem::exists(home_.root() / ".tessaroke/sessions/opencode/unknown"));
    test::write_file(message, whole);
    test::write_file(home_.storage() / "message/ses_9e01/msg_70a002.json",
                     home_.fill(test::read_file(test::kFixtures / "storage/message/ses_9e01/msg_70a002.json")));
    // Both files were restored, and together they bring one update, with the transcript at the
    // path it had before.
    ASSERT_EQ(ids_of(settle()), std::vector<std::string>{"ses_9e01"});
    EXPECT_NE(test::read_file(canonical).find("first"), std::string::npos);
}

}  // namespace
}  // namespace tessaroke::providers::opencode::watcher
