/*
 * Drives the upload queue against a local service and checks what reaches the service, the session
 * row, the event list and the log. Most tests skip the background loop: they push an item, take it
 * with get_next_item() and hand it to spawn_upload_task(), which has finished its work when it
 * returns, so the results can be read at once. The tests that call start() or start_upload_queue()
 * run the real loop and therefore wait for results with a time limit. The queue's state is shared
 * with that loop, so the helpers reach it through its locks.
 */
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "database/ratings.h"
#include "support/eventually.h"
#include "upload_queue/gzip_util.h"
#include "upload_queue/hashing.h"
#include "upload_queue/processor.h"
#include "upload_queue/queue_manager.h"
#include "upload_queue/upload_fixture.h"

namespace tessaroke::upload_queue {
namespace {

using processor::UploadProcessor;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tessaroke::testing::CannedReply;
using tessaroke::testing::eventually;

constexpr const char* kCheckHash = "/api/agent-sessions/check-hash";
constexpr const char* kUploadV2 = "/api/agent-sessions/upload-v2";
const std::string kTranscript = "{\"timestamp\":\"2025-01-01T00:00:00Z\"}";

// Adds a fresh queue to the upload fixture for each test. It has no configuration yet, so a test
// must call set_config() before it expects a request.
class Processor : public test::UploadTest {
protected:
    void SetUp() override {
        // The base runs first because the queue needs the handle of the application it creates.
        test::UploadTest::SetUp();
        queue_ = std::make_shared<UploadQueue>();
        queue_->set_app_handle(app_->handle());
        set_sync_mode("claude-code", "Transcript and Metrics");
    }
    void TearDown() override {
        queue_.reset();  // stops a running loop before the home goes away
        test::UploadTest::TearDown();
    }

    // Creates the session through the fixture and describes it as a queue item, but does not push
    // it. Hash and content stay unset, so the upload has to read the file; a test that needs a
    // queued hash sets it afterwards.
    types::UploadItem item_for(const std::string& session_id) {
        const auto path = add_session(session_id, kTranscript);
        types::UploadItem item;
        item.id = row_id(session_id);
        item.provider = "claude-code";
        item.project_name = "demo";
        item.file_path = path;
        item.file_name = session_id + ".jsonl";
        item.queued_at = std::chrono::system_clock::now();
        item.file_size = kTranscript.size();
        item.session_id = session_id;
        return item;
    }

    // Appends straight to the shared state, so a test decides the exact order of items, duplicates
    // included.
    void push(types::UploadItem item) {
        queue_->queue().with_lock([&](QueueState& state) { state.items.push_back(std::move(item)); });
    }

    // Returns a copy taken under the lock, so several checks can look at one consistent moment.
    QueueState queue_state() const {
        return queue_->queue().with_lock([](const QueueState& state) { return state; });
    }

    // The requeued item, made due now, taken as the loop would take it.
    types::UploadItem take_when_due() {
        queue_->queue().with_lock([](QueueState& state) {
            EXPECT_EQ(state.items.size(), 1u);
            if (!state.items.empty()) {
                // One millisecond in the past is enough to count as due, which spares the test the
                // real wait of four or eight seconds.
                state.items.front().next_retry_at = std::chrono::system_clock::now() - milliseconds(1);
            }
        });
        auto item = UploadProcessor(*queue_).get_next_item();
        EXPECT_TRUE(item.has_value());
        // With nothing to take, the check above records the failure and an empty item goes back,
        // so the test does not throw here.
        return item.value_or(types::UploadItem{});
    }

    std::size_t processing() const {
        return queue_->processing_count().with_lock([](const ProcessingCount& count) { return count.value(); });
    }

    std::shared_ptr<UploadQueue> queue_;
};

TEST_F(Processor, NextItemPrefersDueRetriesAndWaitsForFutureOnes) {
    const auto now = std::chrono::system_clock::now();
    types::UploadItem waiting;
    waiting.session_id = "a";
    waiting.next_retry_at = now + seconds(5);
    types::UploadItem fresh;
    fresh.session_id = "b";
    types::UploadItem due;
    due.session_id = "c";
    due.next_retry_at = now - seconds(1);
    UploadProcessor processor(*queue_);

    // With "a" due in five seconds and "b" never tried, "b" is taken. The next call returns
    // nothing and leaves "a" in the queue, since a retry that is not due must be neither taken nor
    // dropped.
    push(waiting);
    push(fresh);
    EXPECT_EQ(processor.get_next_item()->session_id, "b");
    EXPECT_FALSE(processor.get_next_item().has_value());
    EXPECT_EQ(queue_state().items.size(), 1u);

    // The queue now holds a, b, c in that order. "c" comes out first although it was added last,
    // because a due retry goes before a fresh item.
    push(fresh);
    push(due);
    EXPECT_EQ(processor.get_next_item()->session_id, "c");
    EXPECT_EQ(processor.get_next_item()->session_id, "b");
    // Taking an item marks its session as in flight. Nothing has finished here, so "b", taken
    // twice, is listed twice; a plain set would lose one of the two on the first completion.
    EXPECT_EQ(queue_state().in_flight, (std::multiset<std::string>{"b", "b", "c"}));
}

TEST_F(Processor, ServerErrorsAreRetriedAfterFourAndEightSecondsThenRecorded) {
    service_->set_reply("GET", kCheckHash, {503, "down", "text/plain"});
    queue_->set_config(signed_in());
    push(item_for("r1"));
    auto item = UploadProcessor(*queue_).get_next_item().value();

    // The first failure must be retried after four seconds and the second after eight.
    for (const auto& [attempt, delay] : {std::pair{1, 4}, std::pair{2, 8}}) {
        const auto before = std::chrono::system_clock::now();
        UploadProcessor::spawn_upload_task(item, *queue_->shared());
        const auto state = queue_state();
        ASSERT_EQ(state.items.size(), 1u) << attempt;
        const auto& requeued = state.items.front();
        EXPECT_EQ(requeued.retry_count, static_cast<std::uint32_t>(attempt));
        // The due time is computed somewhere between the two clock readings, so it must lie
        // between both readings plus the delay. This holds on a slow machine without a guessed
        // tolerance.
        EXPECT_GE(*requeued.next_retry_at, before + seconds(delay));
        EXPECT_LE(*requeued.next_retry_at, std::chrono::system_clock::now() + seconds(delay));
        EXPECT_EQ(requeued.last_error, "Hash check failed with status 503 Service Unavailable: down");
        EXPECT_TRUE(state.in_flight.empty());
        EXPECT_NE(upload_log().find("⚠ Upload failed, retrying r1.jsonl in " + std::to_string(delay) +
                                    "s: Hash check failed with status 503 Service Unavailable: down"),
                  std::string::npos);
        // A failure that will be retried must not show on the row yet; the reason is written when
        // the last attempt fails.
        EXPECT_EQ(query("SELECT sync_failed_reason FROM agent_sessions WHERE session_id = 'r1'"),
                  std::vector<std::string>{"NULL"});
        // The requeued item replaces the old one so that its retry count carries over. Reusing the
        // first item would restart the count at zero and the third attempt would not be the last.
        item = take_when_due();
    }
    UploadProcessor::spawn_upload_task(item, *queue_->shared());

    EXPECT_TRUE(queue_state().items.empty());
    EXPECT_TRUE(queue_state().in_flight.empty());
    // One hash check for each of the three attempts, and no fourth.
    EXPECT_EQ(service_->requests_to(kCheckHash).size(), 3u);
    EXPECT_EQ(query("SELECT sync_failed_reason FROM agent_sessions WHERE session_id = 'r1'"),
              std::vector<std::string>{"Hash check failed with status 503 Service Unavailable: down"});
    EXPECT_NE(upload_log().find("✗ Upload failed permanently: r1.jsonl (after 3 attempts)"), std::string::npos);
    const auto sent = events();
    ASSERT_FALSE(sent.empty());
    // The payload is JSON, so the session id arrives with its quotes.
    EXPECT_EQ(sent.back(), std::make_pair(std::string("session-sync-failed"), std::string("\"r1\"")));
    EXPECT_EQ(processing(), 0u);
    // All permits must be back after failures too; a lost one would lower the number of parallel
    // uploads for the life of the queue.
    EXPECT_EQ(queue_->shared()->semaphore.available(), kUploadPermits);
}

TEST_F(Processor, RefusalsEndTheItemAtOnce) {
    // Each status gets its own session, such as n401, so the row and the last event can be tied to
    // that status.
    for (const int status : {400, 401, 403, 404}) {
        const std::string session_id = "n" + std::to_string(status);
        service_->set_reply("GET", kCheckHash, {status, "no", "text/plain"});
        queue_->set_config(signed_in());
        push(item_for(session_id));
        UploadProcessor::spawn_upload_task(UploadProcessor(*queue_).get_next_item().value(), *queue_->shared());
        EXPECT_TRUE(queue_state().items.empty()) << status;
        const auto reason = query("SELECT sync_failed_reason FROM agent_sessions WHERE session_id = '" + session_id + "'");
        ASSERT_EQ(reason.size(), 1u);
        EXPECT_TRUE(reason[0].starts_with("Hash check failed with status " + std::to_string(status))) << reason[0];
        EXPECT_EQ(events().back(), std::make_pair(std::string("session-sync-failed"), "\"" + session_id + "\""));
    }
    const std::string log = upload_log();
    EXPECT_NE(log.find("✗ Upload failed (invalid input, will not retry): n401.jsonl - Error: Hash check failed with "
                       "status 401 Unauthorized: no"),
              std::string::npos);
    EXPECT_EQ(log.find("retrying"), std::string::npos);
    // One request for each of the four statuses shows that no refusal was tried again.
    EXPECT_EQ(service_->requests_to(kCheckHash).size(), 4u);
}

TEST_F(Processor, SuccessMarksTheRowAndRemembersTheHash) {
    service_->set_reply("GET", kCheckHash, {200, R"({"needsUpload":true})"});
    service_->set_reply("POST", kUploadV2, {200, ""});
    queue_->set_config(signed_in());
    // Full: the next new hash prunes the set to the 100 newest.
    queue_->uploaded_hashes().with_lock([](UploadedHashes& hashes) {
        // Fills the set with h0 to h9999, which is exactly the limit. Inserting h5 once more must
        // neither add an entry nor make it newer.
        for (int i = 0; i < 10000; ++i) {
            hashes.insert("h" + std::to_string(i));
        }
        hashes.insert("h5");
    });
    auto item = item_for("ok1");
    // This hash deliberately differs from that of the file, so the checks below can tell which of
    // the two is used where.
    item.file_hash = std::string(64, 'a');
    push(item);
    UploadProcessor::spawn_upload_task(UploadProcessor(*queue_).get_next_item().value(), *queue_->shared());

    EXPECT_EQ(query("SELECT synced_to_server FROM agent_sessions WHERE session_id = 'ok1'"), std::vector<std::string>{"1"});
    EXPECT_EQ(events().back(), std::make_pair(std::string("session-synced"), std::string("\"ok1\"")));
    EXPECT_NE(upload_log().find("✓ Upload successful: ok1.jsonl (size: " + std::to_string(kTranscript.size()) + " bytes)"),
              std::string::npos);
    // The service is asked about the bytes read now, not about the hash taken when queued.
    EXPECT_EQ(service_->requests_to(kCheckHash).at(0).param("fileHash"), hashing::calculate_content_hash_sha256(kTranscript));
    // The new hash makes 10001 entries, and 10001 less 9901 leaves 100.
    EXPECT_NE(upload_log().find("Uploaded hashes cache exceeded limit (10000), pruning 9901 oldest entries, keeping 100"),
              std::string::npos);
    // The survivors are h9901 to h9999, which are 99 entries, and the item's queued hash, which is
    // the one remembered. h5 is gone, so its second insertion did not refresh its age.
    queue_->uploaded_hashes().with_lock([](const UploadedHashes& hashes) {
        EXPECT_EQ(hashes.size(), 100u);
        EXPECT_TRUE(hashes.contains(std::string(64, 'a')));
        EXPECT_TRUE(hashes.contains("h9901"));
        EXPECT_FALSE(hashes.contains("h9900"));
        EXPECT_FALSE(hashes.contains("h5"));
    });
}

// A change written while a request waits is not in what was sent: the row stays unsynced, and
// the next upload, from a fresh poll of the rows, sends the change and marks the row.
TEST_F(Processor, ChangeWrittenDuringAnUploadIsUploadedNext) {
    const std::string last_line = "{\"timestamp\":\"2025-01-01T00:01:00Z\",\"type\":\"assistant\"}";
    const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
    const auto append_line = [&](const std::string& session_id) {
        // What the watcher does: the file grows by a line, then the row is updated.
        const auto path = home_ / ".tessaroke/sessions/claude-code/demo" / (session_id + ".jsonl");
        // The line feed goes first because the transcript ends without one; otherwise both objects
        // would share a line.
        std::ofstream(path, std::ios::binary | std::ios::app) << "\n" << last_line;
        ASSERT_TRUE(database::update_session({.session_id = session_id,
                                              .file_name = session_id + ".jsonl",
                                              .file_path = path.string(),
                                              .file_size = static_cast<std::int64_t>(std::filesystem::file_size(path)),
                                              .session_start_time = start,
                                              .session_end_time = start + std::chrono::minutes(6)})
                        .has_value());
    };
    const auto sends_last_line = [&](const nlohmann::json& body) {
        EXPECT_EQ(test::gunzip(test::base64_decode(body["content"].get<std::string>())), kTranscript + "\n" + last_line);
    };
    // The count of requests says when the change is made: 1 is the hash check alone, 2 is the hash
    // check and the upload. The change thus lands while the named request is held open.
    const struct {
        const char* name;
        const char* held_method;
        const char* held_path;
        std::size_t requests_before_change;
        std::function<void(const std::string&)> change;
        std::function<void(const nlohmann::json&)> check_final;
    } cases[] = {
        {"appended while the hash check waits", "GET", kCheckHash, 1, append_line, sends_last_line},
        {"appended while the upload waits", "POST", kUploadV2, 2, append_line, sends_last_line},
        {"rated while the upload waits", "POST", kUploadV2, 2,
         [](const std::string& session_id) {
             // A rating alters the row but not the file, so looking for a change in the file's
             // bytes or size alone would miss it.
             ASSERT_TRUE(database::quick_rate_session(session_id, "thumbs_up").has_value());
         },
         [](const nlohmann::json& body) { EXPECT_EQ(body["assessmentRating"], "thumbs_up"); }},
    };
    service_->set_reply("GET", kCheckHash, {200, R"({"needsUpload":true})"});
    service_->set_reply("POST", kUploadV2, {200, ""});
    queue_->set_config(signed_in());
    int n = 0;
    for (const auto& c : cases) {
        const std::string session_id = "w" + std::to_string(++n);
        const auto synced = [&] {
            return query("SELECT synced_to_server FROM agent_sessions WHERE session_id = '" + session_id + "'");
        };
        const auto synced_events = [&] {
            const auto sent = events();
            return std::count(sent.begin(), sent.end(),
                              std::make_pair(std::string("session-synced"), "\"" + session_id + "\""));
        };
        // The held reply has the same content as the usual one, so the delay is the sole
        // difference from a normal upload.
        CannedReply held = c.held_path == std::string(kCheckHash) ? CannedReply{200, R"({"needsUpload":true})"}
                                                                 : CannedReply{200, ""};
        held.held = true;
        service_->queue_replies(c.held_method, c.held_path, {held});
        push(item_for(session_id));
        const std::size_t before = service_->requests().size();
        // The upload blocks until the held reply is released, so it needs its own thread. The item
        // is taken in the capture, on this thread, before the new one starts.
        std::thread task([this, item = UploadProcessor(*queue_).get_next_item().value()] {
            UploadProcessor::spawn_upload_task(item, *queue_->shared());
        });
        const bool waiting = service_->wait_for_requests(before + c.requests_before_change, seconds(10));
        if (waiting) {
            c.change(session_id);
        }
        service_->release_held();  // before the join, also when the request never came
        task.join();
        // This fatal check waits until after the join: leaving the test with a joinable thread
        // would end the process.
        ASSERT_TRUE(waiting) << c.name;

        // Every case makes two uploads and the second is still to come, so the totals here are 1,
        // 3 and 5.
        ASSERT_EQ(service_->requests_to(kUploadV2).size(), static_cast<std::size_t>(2 * n - 1)) << c.name;
        const auto first = nlohmann::json::parse(service_->requests_to(kUploadV2).back().body);
        // Hash and content must come from the same read, even when the file grew between the hash
        // check and the upload.
        EXPECT_EQ(hashing::calculate_content_hash_sha256(test::gunzip(test::base64_decode(first["content"].get<std::string>()))),
                  first["fileHash"])
            << c.name << ": the hash does not name the bytes sent";
        EXPECT_EQ(synced(), std::vector<std::string>{"0"}) << c.name;
        EXPECT_EQ(synced_events(), 0) << c.name;

        // The next poll finds the row again and uploads what it holds now.
        const auto rows = database::get_unsynced_sessions();
        ASSERT_TRUE(rows.has_value()) << rows.error();
        const auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.session_id == session_id; });
        ASSERT_NE(row, rows->end()) << c.name;
        // The item is built from the row as a poll would build it, and it bypasses the queue so
        // that the test need not wait for the loop.
        UploadProcessor::spawn_upload_task(queue_manager::item_from_unsynced_row(*row), *queue_->shared());
        c.check_final(nlohmann::json::parse(service_->requests_to(kUploadV2).back().body));
        EXPECT_EQ(synced(), std::vector<std::string>{"1"}) << c.name;
        // Exactly one event over both uploads: the first, outdated one must not have announced the
        // session as synced.
        EXPECT_EQ(synced_events(), 1) << c.name;
    }
    EXPECT_NE(upload_log().find("↻ Session w1 changed during its upload; the next poll uploads it again"), std::string::npos);
}

TEST_F(Processor, ItemsOfAProviderSwitchedToNothingAreDropped) {
    queue_->set_config(signed_in());
    push(item_for("off1"));
    // The mode changes after the item was queued, so it has to be looked at again when the upload
    // begins, not just when the item is added.
    set_sync_mode("claude-code", "Nothing");
    const auto sent_before = events().size();
    UploadProcessor::spawn_upload_task(UploadProcessor(*queue_).get_next_item().value(), *queue_->shared());
    EXPECT_TRUE(queue_state().items.empty());
    EXPECT_TRUE(queue_state().in_flight.empty());
    EXPECT_TRUE(service_->requests().empty());
    // The query joins both columns into one text: "none0" means no failure reason and not synced.
    // A dropped item is thus neither a failure nor a success.
    EXPECT_EQ(query("SELECT COALESCE(sync_failed_reason, 'none') || synced_to_server FROM agent_sessions WHERE "
                    "session_id = 'off1'"),
              std::vector<std::string>{"none0"});
    EXPECT_EQ(events().size(), sent_before);
}

TEST_F(Processor, NeverMoreThanThreeRequestsInFlight) {
    // Each hash check takes a second, long enough for the uploads to overlap and for a missing
    // limit to show.
    service_->set_reply("GET", kCheckHash, {200, R"({"needsUpload":false})", "application/json", seconds(1)});
    service_->set_reply("POST", kUploadV2, {200, ""});
    for (int i = 0; i < 7; ++i) {
        push(item_for("c" + std::to_string(i)));
    }
    // The items are queued before the configuration and the loop, so all seven are waiting when
    // work begins.
    queue_->set_config(signed_in());
    ASSERT_TRUE(UploadProcessor(*queue_).start().has_value());
    ASSERT_TRUE(eventually(
        [&] { return query("SELECT COUNT(*) FROM agent_sessions WHERE synced_to_server = 1") == std::vector<std::string>{"7"}; },
        seconds(30)));
    // Equality checks both sides: more than three breaks the limit, and fewer would mean that the
    // uploads did not run in parallel as far as allowed.
    EXPECT_EQ(service_->max_in_flight(), 3u);
    // The count may drop a moment after the row is marked, hence the wait instead of a direct
    // check.
    EXPECT_TRUE(eventually([&] { return processing() == 0; }));
}

TEST_F(Processor, NothingIsSentUntilTheConfigurationHasATenant) {
    service_->set_reply("GET", kCheckHash, {200, R"({"needsUpload":false})"});
    service_->set_reply("POST", kUploadV2, {200, ""});
    auto no_tenant = signed_in();
    // The rest of the configuration stays complete, so the missing tenant alone must hold the
    // uploads back.
    no_tenant.tenant_id.reset();
    queue_->set_config(no_tenant);
    UploadProcessor processor(*queue_);
    EXPECT_FALSE(processor.has_valid_auth());
    ASSERT_TRUE(processor.start().has_value());
    EXPECT_TRUE(processor.should_continue());
    ASSERT_TRUE(processor.start().has_value());  // a second start runs no second loop
    push(item_for("t1"));
    std::this_thread::sleep_for(milliseconds(1600));  // three ticks of the loop
    EXPECT_TRUE(service_->requests().empty());
    // The item must still be queued: without a tenant the loop leaves it there instead of taking
    // it and failing it.
    EXPECT_EQ(queue_state().items.size(), 1u);

    // The loop that is already running must pick up the new configuration and the waiting item
    // without another start. That item makes two requests even though the service says needsUpload
    // is false.
    queue_->set_config(signed_in());
    EXPECT_TRUE(processor.has_valid_auth());
    ASSERT_TRUE(service_->wait_for_requests(2, seconds(10)));
    EXPECT_TRUE(eventually([&] { return events().size() == 1; }));
    EXPECT_EQ(events()[0], std::make_pair(std::string("session-synced"), std::string("\"t1\"")));
}

// The whole road with the real timings: the first poll ten seconds after start, one upload per
// session even though a second poll comes while that upload is still under way.
TEST_F(Processor, PolledSessionIsUploadedOnceAndMarkedSynced) {
    service_->set_reply("GET", kCheckHash, {200, R"({"needsUpload":true})"});
    // The reply takes eleven seconds so that the upload is still under way when the next poll
    // comes round.
    service_->set_reply("POST", kUploadV2, {200, "", "text/plain", seconds(11)});
    add_session("e2e", kTranscript);
    add_session("other-mode", kTranscript);
    execute("UPDATE agent_sessions SET provider = 'codex' WHERE session_id = 'other-mode'");  // codex syncs Nothing
    // The fixture's queue goes first, so that the one made by start_upload_queue() is the only
    // queue working on these rows.
    queue_.reset();
    queue_ = start_upload_queue(app_->handle());
    queue_->set_config(signed_in());
    std::this_thread::sleep_for(seconds(3));
    EXPECT_TRUE(service_->requests().empty()) << "polled before ten seconds";

    // The first poll after ten seconds and the eleven-second reply take about 21 seconds together,
    // so 40 leaves room for a slow machine.
    ASSERT_TRUE(eventually(
        [&] { return query("SELECT synced_to_server FROM agent_sessions WHERE session_id = 'e2e'") == std::vector<std::string>{"1"}; },
        seconds(40)));
    // A single hash check shows that the second poll did not start the session again while it was
    // in flight.
    EXPECT_EQ(service_->requests_to(kCheckHash).size(), 1u);
    EXPECT_EQ(service_->requests_to(kUploadV2).size(), 1u);
    const auto body = nlohmann::json::parse(service_->requests_to(kUploadV2).at(0).body);
    EXPECT_EQ(body["sessionId"], "e2e");
    // The row is marked before the event goes out.
    ASSERT_TRUE(eventually([&] { return !events().empty(); }));
    EXPECT_EQ(events().back(), std::make_pair(std::string("session-synced"), std::string("\"e2e\"")));
    // The count is 1 although two rows are unsynced, because the row of the provider set to
    // Nothing is left out.
    EXPECT_NE(upload_log().find("📊 Found 1 unsynced sessions in database"), std::string::npos);
}

TEST_F(Processor, StatusCountsComeFromTheDatabase) {
    // These calls are made for the rows they add. Neither item is pushed, so a count taken from
    // the queue's items would be zero.
    item_for("p1");
    item_for("f1");
    execute("UPDATE agent_sessions SET sync_failed_reason = 'x' WHERE session_id = 'f1'");
    queue_->processing_count().with_lock([](ProcessingCount& count) { count.increment(); });
    auto status = queue_manager::get_status(queue_->processing_count());
    EXPECT_EQ(status.pending, 1u);
    EXPECT_EQ(status.failed, 1u);
    EXPECT_EQ(status.processing, 1u);
    // The ordered JSON type keeps members in the order they were written, so this comparison fixes
    // their order as well as their names.
    EXPECT_EQ(nlohmann::ordered_json(status).dump(), R"({"pending":1,"processing":1,"failed":1,"recent_uploads":[]})");

    database::reset_for_tests();  // no database: zero counts, never an error
    status = queue_manager::get_status(queue_->processing_count());
    EXPECT_EQ(status.pending, 0u);
    EXPECT_EQ(status.failed, 0u);
    // The processing number comes from the counter in memory, so it survives the loss of the
    // database.
    EXPECT_EQ(status.processing, 1u);
    // The counter stands at 1, so the second decrement must stop at zero; an unsigned count would
    // otherwise wrap to a huge number.
    queue_->processing_count().with_lock([](ProcessingCount& count) {
        count.decrement();
        count.decrement();
    });
    EXPECT_EQ(processing(), 0u);
}

}  // namespace
}  // namespace tessaroke::upload_queue
