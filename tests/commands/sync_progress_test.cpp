/*
 * Checks the sync progress record kept for each provider: how updates change it, how the upload
 * follow-up is computed, and what the read and reset commands answer. The records are reached by
 * provider id through free functions and not through the fixture, so they are removed before and
 * after each test. The tests apply scan and sync updates in turn, then look at the stored record
 * or at the JSON reply. The two can differ, because a reply is worked out from the record and the
 * uploads still remaining, and the record is left as it was.
 */
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/sync_progress.h"
#include "common/names.h"

namespace tessaroke::commands {
namespace {

using providers::common::session_info::SessionInfo;
using test::Json;

class SyncProgress : public test::CommandTest {
protected:
    void SetUp() override {
        test::CommandTest::SetUp();
        // A record left by an earlier test in the same process would otherwise be the starting
        // point of the next one.
        for (std::string_view id : common::kProviderIds) {
            remove_sync_progress_for_provider(id);
        }
    }
    void TearDown() override {
        for (std::string_view id : common::kProviderIds) {
            remove_sync_progress_for_provider(id);
        }
        test::CommandTest::TearDown();
    }

    // A failed command is recorded as a test failure, and null is returned in place of the reply.
    Json progress(const std::string& provider) {
        auto result = run(get_session_sync_progress, "get_session_sync_progress", {{"providerId", provider}});
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(Json());
    }
};

// Only the id varies: "a" gives the path "/tmp/a.jsonl". No file is made, as the progress updates
// are handed the sessions directly.
SessionInfo session(const std::string& id) {
    SessionInfo info;
    info.provider = "codex";
    info.project_name = "demo";
    info.session_id = id;
    info.file_path = "/tmp/" + id + ".jsonl";
    info.file_name = id + ".jsonl";
    return info;
}

TEST_F(SyncProgress, NeverScannedGivesTheDefaultRecord) {
    // Comparing the dumped text fixes the order of the fields too, and shows that an unknown queue
    // size is null and not 0.
    EXPECT_EQ(progress("codex").dump(),
              R"({"is_scanning":false,"is_syncing":false,"total_sessions":0,"synced_sessions":0,)"
              R"("current_provider":"","current_project":"","sessions_found":[],"errors":[],)"
              R"("is_complete":false,"initial_queue_size":null,"is_uploading":false})");
    // Reading made no entry: a later update starts from the defaults too.
    update_sync_progress_for_provider("codex", sync_updates::sync_stopped());
    EXPECT_EQ(get_sync_progress_for_provider("codex").total_sessions, 0u);
}

TEST_F(SyncProgress, UploadFollowUpIsComputedFromTheRemainingCount) {
    // While uploading, synced is the initial size less what remains, held at 0: 5 with 3 left
    // gives 2, and 5 with 7 left gives 0 instead of wrapping round in an unsigned type. Completion
    // needs a non-zero initial size and nothing remaining, and it also ends the uploading state.
    const struct {
        std::optional<std::uint64_t> initial;
        bool uploading;
        std::uint64_t remaining;
        std::uint64_t synced;
        bool complete;
        bool still_uploading;
    } cases[] = {
        {5, true, 3, 2, false, true},
        {5, true, 0, 5, true, false},
        {5, true, 7, 0, false, true},
        {0, true, 0, 0, false, true},     // an empty queue never reports completion
        {5, false, 0, 0, false, false},   // not uploading: left as stored
        {std::nullopt, true, 0, 0, false, true},
    };
    for (const auto& c : cases) {
        // A new record for each row, so no result carries over into the next.
        SessionSyncProgress p;
        p.initial_queue_size = c.initial;
        p.is_uploading = c.uploading;
        refresh_upload_progress(p, c.remaining);
        EXPECT_EQ(p.synced_sessions, c.synced) << c.remaining;
        EXPECT_EQ(p.is_complete, c.complete) << c.remaining;
        EXPECT_EQ(p.is_uploading, c.still_uploading) << c.remaining;
    }
}

TEST_F(SyncProgress, RepliesFollowTheQueueWhileTheStoredRecordStays) {
    open_database();
    // Stores a queue size of 2 with the upload under way. With nothing remaining the reply
    // computes 2 - 0 = 2 and reports completion.
    update_sync_progress_for_provider("codex", sync_updates::sync_finished(2));
    // Nothing pending in the database and nothing in flight: the two are reported uploaded.
    const Json reply = progress("codex");
    EXPECT_EQ(reply["synced_sessions"], 2);
    EXPECT_EQ(reply["is_complete"], true);
    EXPECT_EQ(reply["is_uploading"], false);
    // The computed values are not written back, so each reply starts again from the same stored
    // record.
    const auto stored = get_sync_progress_for_provider("codex");
    EXPECT_TRUE(stored.is_uploading);
    EXPECT_FALSE(stored.is_complete);
    EXPECT_EQ(stored.synced_sessions, 0u);
}

TEST_F(SyncProgress, UpdatesChangeOnlyTheirOwnFields) {
    // Fills the record first with two sessions, a project, an error and a queue size of 4, so that
    // the next scan start shows what it clears and what it keeps.
    update_sync_progress_for_provider("codex", sync_updates::scan_started("codex"));
    update_sync_progress_for_provider("codex", sync_updates::scan_finished({session("a"), session("b")}));
    update_sync_progress_for_provider("codex", sync_updates::sync_started());
    update_sync_progress_for_provider("codex", sync_updates::session_being_queued("demo"));
    update_sync_progress_for_provider("codex", sync_updates::queueing_failed("bad"));
    update_sync_progress_for_provider("codex", sync_updates::sync_finished(4));

    // A new scan keeps the upload follow-up, the total and the current project.
    update_sync_progress_for_provider("codex", sync_updates::scan_started("codex"));
    auto p = get_sync_progress_for_provider("codex");
    EXPECT_TRUE(p.is_scanning);
    EXPECT_TRUE(p.sessions_found.empty());
    EXPECT_TRUE(p.errors.empty());
    // The total stays at 2 although the list of found sessions was just emptied, so the two need
    // not agree while a scan runs.
    EXPECT_EQ(p.total_sessions, 2u);
    EXPECT_EQ(p.initial_queue_size, 4u);
    EXPECT_TRUE(p.is_uploading);
    EXPECT_EQ(p.current_project, "demo");

    // A sync start keeps the scan's findings and the earlier follow-up.
    update_sync_progress_for_provider("codex", sync_updates::scan_finished({session("c")}));
    update_sync_progress_for_provider("codex", sync_updates::sync_started());
    p = get_sync_progress_for_provider("codex");
    EXPECT_TRUE(p.is_syncing);
    // The second scan's total replaces the first: 1, not 2 + 1.
    EXPECT_EQ(p.total_sessions, 1u);
    ASSERT_EQ(p.sessions_found.size(), 1u);
    EXPECT_EQ(p.sessions_found[0].session_id, "c");
    EXPECT_TRUE(p.is_uploading);
    // Updates for one provider must not reach the record of another.
    EXPECT_EQ(get_sync_progress_for_provider("opencode").current_provider, "");
}

TEST_F(SyncProgress, ResetDropsTheRecordAndTheUploadedHashes) {
    update_sync_progress_for_provider("codex", sync_updates::scan_finished({session("a")}));
    // The hash carries no provider, and resetting one provider still empties the whole set.
    queue_->uploaded_hashes().with_lock([](upload_queue::UploadedHashes& hashes) { hashes.insert(std::string(64, 'a')); });
    EXPECT_EQ(run(reset_session_sync_progress, "reset_session_sync_progress", {{"providerId", "codex"}}).value(),
              nullptr);
    EXPECT_EQ(get_sync_progress_for_provider("codex").total_sessions, 0u);
    EXPECT_EQ(queue_->uploaded_hashes().with_lock([](const upload_queue::UploadedHashes& hashes) { return hashes.size(); }),
              0u);
    // Without a record the reset still answers null.
    EXPECT_EQ(run(reset_session_sync_progress, "reset_session_sync_progress", {{"providerId", "cursor"}}).value(),
              nullptr);
}

TEST_F(SyncProgress, AnyIdIsAKeyAndAnUnknownOneReadsTheDefaultRecord) {
    auto read = run(get_session_sync_progress, "get_session_sync_progress", {{"providerId", "nobody"}});
    ASSERT_TRUE(read.has_value()) << read.error();
    // `at` throws on a missing key. `[]` on this non-const value would add a null, and the check
    // of `initial_queue_size` would then pass without the field.
    EXPECT_EQ(read->at("current_provider"), "");
    EXPECT_EQ(read->at("initial_queue_size"), nullptr);
    EXPECT_EQ(run(reset_session_sync_progress, "reset_session_sync_progress", {{"providerId", "nobody"}}).value(),
              nullptr);
}

}  // namespace
}  // namespace tessaroke::commands
