/*
 * Runs the historical scan and sync commands against a test home and checks what reaches the
 * upload queue, the progress record, the log and an HTTP service. Sync works from the sessions
 * held in the provider's progress record, which a scan fills, so a test either scans first or
 * writes that record itself. The cases cover a full upload, refusals that queue nothing, and a
 * work list in which some session files do not exist.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "commands/historical_commands.h"
#include "commands/sync_progress.h"
#include "config/config.h"
#include "historical_fixture.h"
#include "support/eventually.h"
#include "support/remote_service.h"
#include "upload_queue/processor.h"

namespace tessaroke::commands {
namespace {

using providers::common::session_info::SessionInfo;
using test::Json;
using testing::eventually;

// One value serves the saved account, the Bearer header the service must receive, and the search
// of the log, where it must not turn up.
constexpr const char* kApiKey = "sync-test-key-91c2";

class HistoricalSync : public test::HistoricalTest {
protected:
    CommandResult sync() {
        return run(sync_historical_sessions, "sync_historical_sessions", {{"providerId", "claude-code"}});
    }
    CommandResult scan() {
        return run_read(scan_historical_sessions, "scan_historical_sessions", {{"providerId", "claude-code"}});
    }
    // The size is read while the queue's lock is held, and only the number leaves the lambda, so
    // no reference to the state outlives the lock.
    std::size_t queued_items() const {
        return queue_->queue().with_lock([](const upload_queue::QueueState& state) { return state.items.size(); });
    }
};

TEST_F(HistoricalSync, ScannedSessionsAreQueuedAndUploadedToTheService) {
    // The service has to exist before the account is filled in, because its address goes into
    // server_url, and the account has to be saved before the sync that hands it on.
    tessaroke::testing::RemoteService service;
    // The hash check answers that an upload is needed, which is what leads to the upload-v2
    // requests looked for further down.
    service.set_reply("GET", "/api/agent-sessions/check-hash", {200, R"({"needsUpload":true})"});
    service.set_reply("POST", "/api/agent-sessions/upload-v2", {200, ""});
    config::TessarokeConfig account;
    account.api_key = kApiKey;
    account.server_url = service.url();
    account.tenant_id = "tenant-1";
    ASSERT_TRUE(config::save_config(account).has_value());
    install_claude_fixture();
    configure_claude(true);

    ASSERT_TRUE(scan().has_value());
    const auto synced = sync();
    ASSERT_TRUE(synced.has_value()) << synced.error();
    EXPECT_EQ(*synced, nullptr);
    // No processor has been started yet, so all four sessions are still in the queue when they are
    // counted.
    EXPECT_EQ(queued_items(), 4u);

    // The follow-up starts from the database's count of sessions ready for upload.
    const auto pending = query(
        "SELECT COUNT(*) FROM agent_sessions WHERE synced_to_server = 0 AND session_start_time IS NOT NULL AND "
        "session_end_time IS NOT NULL AND sync_failed_reason IS NULL");
    auto stored = get_sync_progress_for_provider("claude-code");
    // Queueing is over once the command returns, while the upload goes on: the two flags describe
    // separate phases, and the second stays set until the queue is worked off.
    EXPECT_FALSE(stored.is_syncing);
    EXPECT_TRUE(stored.is_uploading);
    ASSERT_TRUE(stored.initial_queue_size.has_value());
    // Query results are text, so the number is turned into a string for the comparison.
    EXPECT_EQ(std::to_string(*stored.initial_queue_size), pending.at(0));
    // The project of the session queued last stays in place after the loop over the work list has
    // ended.
    EXPECT_EQ(stored.current_project, stored.sessions_found.back().project_name);

    // The sync handed the account to the queue: its processor now uploads what was queued.
    ASSERT_TRUE(upload_queue::processor::UploadProcessor(*queue_).start().has_value());
    // Uploading goes on in the background, so the progress command is polled until it reports
    // completion. A failed reply counts as not finished yet and is never dereferenced.
    ASSERT_TRUE(eventually([&] {
        auto reply = run(get_session_sync_progress, "get_session_sync_progress", {{"providerId", "claude-code"}});
        return reply && (*reply)["is_complete"] == true;
    }));
    // A set, because neither the order of the checks nor a repeated check of one session matters
    // here.
    std::set<std::string> checked;
    for (const auto& request : service.requests_to("/api/agent-sessions/check-hash")) {
        EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kApiKey);
        // A request without the parameter adds an empty string, so a missing id shows up as a
        // failed lookup below.
        checked.insert(request.param("sessionId").value_or(""));
    }
    EXPECT_TRUE(checked.contains("s-agents"));
    EXPECT_TRUE(checked.contains("renamed"));
    EXPECT_FALSE(service.requests_to("/api/agent-sessions/upload-v2").empty());

    const auto log = log_messages("claude-code");
    for (const char* line : {"📤 Starting historical session sync for claude-code", "✓ Upload queue configured",
                             "📋 Queueing 4 sessions for upload", "✓ Queued 4/4 sessions (0 errors)"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
    for (const auto& line : log) {
        EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
    }
}

TEST_F(HistoricalSync, RefusesOtherSyncModesAndAnEmptyWorkList) {
    install_claude_fixture();
    // The last mode differs from the accepted 'Transcript and Metrics' only in its capitals, so
    // the comparison has to be case-sensitive.
    for (const char* mode : {"Metrics Only", "Nothing", "transcript and metrics"}) {
        configure_claude(true, "ALL", {}, mode);
        const auto refused = sync();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), std::string("Sync mode is set to '") + mode +
                                       "'. Please change it to 'Transcript and Metrics' in provider settings to "
                                       "enable synchronization.");
        EXPECT_FALSE(get_sync_progress_for_provider("claude-code").is_syncing);
    }

    // Rows in the database do not count: only a scan of this run fills the work list.
    configure_claude(true);
    // A failure goes into the record first, so the empty error list below shows that the refused
    // sync reset it.
    update_sync_progress_for_provider("claude-code", sync_updates::queueing_failed("earlier"));
    auto refused = sync();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "No sessions found to sync. Run scan first.");
    const auto progress = get_sync_progress_for_provider("claude-code");
    EXPECT_FALSE(progress.is_syncing);
    EXPECT_TRUE(progress.errors.empty());
    EXPECT_EQ(queued_items(), 0u);

    // A failed scan empties the work list too.
    configure_claude(false);
    ASSERT_FALSE(scan().has_value());
    // Enabled again, so that the refusal comes from the empty work list and not from the
    // provider's settings.
    configure_claude(true);
    EXPECT_EQ(sync().error(), "No sessions found to sync. Run scan first.");

    EXPECT_EQ(run(sync_historical_sessions, "sync_historical_sessions", {{"providerId", "nobody"}}).error(),
              "Unsupported provider: nobody");
}

TEST_F(HistoricalSync, RefusedSessionsAreRecordedAndTheRestQueued) {
    configure_claude(true);
    // This is the only session file written here; the two paths named gone-1 and gone-2 lead
    // nowhere, which is what makes queueing them fail.
    const auto good_path = home_ / ".tessaroke/sessions/claude-code/demo/good.jsonl";
    test::write_file(good_path, R"({"timestamp":"2025-06-01T10:00:00Z","type":"user"})" "\n");
    // Builds just enough of a session to queue it: the size is a fixed 10 whatever the file holds,
    // and the start and end times stay unset.
    auto session = [&](const std::string& id, const std::filesystem::path& path, std::optional<std::string> cwd) {
        SessionInfo info;
        info.provider = "claude-code";
        info.project_name = "demo";
        info.session_id = id;
        info.file_path = path;
        info.file_name = id + ".jsonl";
        info.file_size = 10;
        info.cwd = std::move(cwd);
        return info;
    };
    // Takes the place of a scan. The good session stands between the two missing ones, so the test
    // shows that a failure neither stops the loop before it nor undoes what was queued.
    update_sync_progress_for_provider(
        "claude-code",
        sync_updates::scan_finished({session("gone-1", home_ / "gone-1.jsonl", std::nullopt),
                                     session("good", good_path, std::string("/work/\"demo\"")),
                                     session("gone-2", home_ / "gone-2.jsonl", std::nullopt)}));

    const auto synced = sync();
    // Single failures do not fail the command; they are reported through the progress record and
    // the log.
    ASSERT_TRUE(synced.has_value()) << synced.error();
    EXPECT_EQ(queued_items(), 1u);
    const auto progress = get_sync_progress_for_provider("claude-code");
    // Checked with ASSERT because the next lines index both entries. The errors keep the order of
    // the work list, and only their beginning is compared, as the reason follows it.
    ASSERT_EQ(progress.errors.size(), 2u);
    EXPECT_TRUE(progress.errors[0].starts_with("Failed to queue gone-1.jsonl: ")) << progress.errors[0];
    EXPECT_TRUE(progress.errors[1].starts_with("Failed to queue gone-2.jsonl: ")) << progress.errors[1];
    EXPECT_EQ(progress.current_project, "demo");

    const auto log = log_messages("claude-code");
    // A missing cwd is logged as None, and a present one as Some with its quotes escaped, so
    // /work/"demo" becomes Some("/work/\"demo\""). The totals add up: one queued and two errors
    // make three.
    for (const std::string& line :
         {std::string("  [1/3] Queueing session gone-1 (project: demo, cwd: None)"),
          std::string(R"(  [2/3] Queueing session good (project: demo, cwd: Some("/work/\"demo\"")))"),
          std::string("✗ ") + progress.errors[1], std::string("✓ Queued 1/3 sessions (2 errors)")}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
}

}  // namespace
}  // namespace tessaroke::commands
