/*
 * Checks the commands that report the upload queue, retry or clear its failures and handle single
 * items. The queue is seen through rows of `agent_sessions`: a row with a `sync_failed_reason`
 * counts as failed and one without as pending, so the tests move a session between the two by
 * writing that column. Retrying empties the reason, while clearing and removing delete the row.
 * With the database closed, the commands that change something report an error, and the two that
 * only read answer with empty results.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/upload_queue_commands.h"
#include "config/provider_config.h"
#include "database/sessions.h"

namespace tessaroke::commands {
namespace {

using test::Json;

class UploadQueueCommands : public test::CommandTest {
protected:
    void SetUp() override {
        test::CommandTest::SetUp();
        open_database();
        config::ProviderConfig settings;
        settings.enabled = true;
        settings.sync_mode = "Transcript and Metrics";
        // A fatal failure in SetUp keeps the test body from running, so a failed save is reported
        // here and not as odd counts later.
        ASSERT_TRUE(config::save_provider_config("claude-code", settings).has_value());
    }

    // On failure this returns a text that no command here answers. A null would not do, since null
    // is what the changing commands answer on success and a later comparison would pass.
    Json ok(CommandBody body, const std::string& name, Json args = Json::object()) {
        auto result = run(body, name, std::move(args));
        EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
        return result.value_or(Json("<failed>"));
    }
};

TEST_F(UploadQueueCommands, StatusAndItemsComeFromTheDatabase) {
    add_session("p1");
    // The helper returns the row's id, which is not the session id passed in. The update below and
    // the `id` of a queue item use the row id.
    const std::string failed = add_session("f1");
    execute("UPDATE agent_sessions SET sync_failed_reason = 'refused' WHERE id = '" + failed + "'");

    // Each session is counted once: the failed one is not among the pending as well.
    EXPECT_EQ(ok(get_upload_queue_status, "get_upload_queue_status").dump(),
              R"({"pending":1,"processing":0,"failed":1,"recent_uploads":[]})");
    const Json items = ok(get_upload_queue_items, "get_upload_queue_items");
    ASSERT_EQ(items["pending"].size(), 1u);
    ASSERT_EQ(items["failed"].size(), 1u);
    EXPECT_EQ(items["failed"][0]["id"], failed);
    EXPECT_EQ(items["failed"][0]["last_error"], "refused");

    // All failures cleared at once: failed is 0 at once, and the session counts as pending again.
    EXPECT_EQ(ok(retry_failed_uploads, "retry_failed_uploads"), nullptr);
    EXPECT_EQ(ok(get_upload_queue_status, "get_upload_queue_status")["failed"], 0);
    EXPECT_EQ(ok(get_upload_queue_status, "get_upload_queue_status")["pending"], 2);
}

TEST_F(UploadQueueCommands, SingleItemsAreRemovedOrRetriedByRowId) {
    const std::string pending = add_session("p1");
    const std::string failed = add_session("f1");
    execute("UPDATE agent_sessions SET sync_failed_reason = 'refused' WHERE id = '" + failed + "'");

    // A pending session is not in the failed state.
    EXPECT_EQ(run(retry_single_upload, "retry_single_upload", {{"itemId", pending}}).error(),
              "Item not found or not in failed state");
    EXPECT_EQ(ok(retry_single_upload, "retry_single_upload", {{"itemId", failed}}), nullptr);
    // The query helper gives an SQL NULL as the text "NULL".
    EXPECT_EQ(query("SELECT sync_failed_reason FROM agent_sessions WHERE id = '" + failed + "'"),
              (std::vector<std::string>{"NULL"}));

    EXPECT_EQ(ok(remove_queue_item, "remove_queue_item", {{"itemId", pending}}), nullptr);
    // The one row left is the session retried above, which is pending by now.
    EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), (std::vector<std::string>{"1"}));
    // A malformed or empty id is answered like one that is not there, not with an error about its
    // form.
    for (const char* id : {"not-a-uuid", ""}) {
        EXPECT_EQ(run(remove_queue_item, "remove_queue_item", {{"itemId", id}}).error(), "Item not found in database");
        EXPECT_EQ(run(retry_single_upload, "retry_single_upload", {{"itemId", id}}).error(),
                  "Item not found or not in failed state");
    }

    // Without a WHERE this marks the one remaining row as failed, so clearing takes the count from
    // 1 to 0.
    execute("UPDATE agent_sessions SET sync_failed_reason = 'again'");
    EXPECT_EQ(ok(clear_failed_uploads, "clear_failed_uploads"), nullptr);
    EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), (std::vector<std::string>{"0"}));
    // With nothing failed both bulk commands still answer null.
    EXPECT_EQ(ok(clear_failed_uploads, "clear_failed_uploads"), nullptr);
    EXPECT_EQ(ok(retry_failed_uploads, "retry_failed_uploads"), nullptr);
}

TEST_F(UploadQueueCommands, DatabaseFailuresAreReportedNotAnsweredAsDone) {
    // From here an id that would be "not found" gives the connection error instead, so a caller
    // can tell a missing item from a missing database.
    database::reset_for_tests();
    const std::string no_database = std::string(database::kNoConnectionText);
    EXPECT_EQ(run(retry_failed_uploads, "retry_failed_uploads").error(),
              "Failed to retry failed uploads: " + no_database);
    EXPECT_EQ(run(clear_failed_uploads, "clear_failed_uploads").error(),
              "Failed to clear failed uploads: " + no_database);
    EXPECT_EQ(run(remove_queue_item, "remove_queue_item", {{"itemId", "x"}}).error(),
              "Failed to remove item: " + no_database);
    EXPECT_EQ(run(retry_single_upload, "retry_single_upload", {{"itemId", "x"}}).error(),
              "Failed to retry item: " + no_database);
    // The counts read as 0 and the lists as empty.
    EXPECT_EQ(ok(get_upload_queue_status, "get_upload_queue_status").dump(),
              R"({"pending":0,"processing":0,"failed":0,"recent_uploads":[]})");
    EXPECT_EQ(ok(get_upload_queue_items, "get_upload_queue_items").dump(), R"({"pending":[],"failed":[]})");
}

}  // namespace
}  // namespace tessaroke::commands
