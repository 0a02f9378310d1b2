#include <string>

#include <gtest/gtest.h>

#include "upload_queue/upload/metrics.h"
#include "upload_queue/upload_fixture.h"

namespace tessaroke::upload_queue {
namespace {

using nlohmann::json;

constexpr const char* kMetadata = "/api/agent-sessions/upload";
constexpr const char* kMetrics = "/api/session-metrics/upload";

class MetricsOnly : public test::UploadTest {
protected:
    // Leaves file_path unset, since no transcript is needed in this mode. The size of 999 matches
    // no session added here, so a payload built from the item instead of the row fails the
    // fileSize check. For a session that was never added, row_id gives an empty id.
    types::UploadItem item_for(const std::string& session_id, std::optional<std::string> cwd = std::nullopt) {
        types::UploadItem item;
        item.id = row_id(session_id);
        item.provider = "claude-code";
        item.project_name = "demo";
        item.file_name = session_id + ".jsonl";
        item.file_size = 999;
        item.session_id = session_id;
        item.cwd = std::move(cwd);
        return item;
    }

    // A reply needs no particular content to count as accepted; a later test gets past the
    // metadata step with an empty 200 body.
    void accept_both() {
        service_->set_reply("POST", kMetadata, {200, "{}"});
        service_->set_reply("POST", kMetrics, {200, "{}"});
    }
};

TEST_F(MetricsOnly, SendsMetadataThenTheNewestMetricsRow) {
    const auto project = home_ / "work/my-app";
    std::filesystem::create_directories(project);
    std::ofstream(project / "package.json") << R"({"name":"my-app"})";
    add_session("m1", "{\"timestamp\":1}", project.string());
    // Each value tests a decoding rule. error_types is split at commas, while improvement_tips is
    // split at line breaks, so the comma stays inside the first tip and the spaces around the
    // second are trimmed. The 0 flag and the empty phrase list must not turn into null.
    execute(R"(INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, error_types,
               improvement_tips, used_plan_mode, over_top_affirmations_phrases, task_success_rate, read_operations,
               total_input_tokens)
               VALUES ('x1', 'm1', 'claude-code', 1, 2, 'file_not_found,general_error',
                       'Tip one, with a comma' || char(10) || ' Tip two ', 0, '', 0.75, 7, 42))");
    accept_both();

    auto result = upload::metrics::upload_metrics_only(signed_in(), item_for("m1", project.string()));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto requests = service_->requests();
    // Fatal, because the entries are indexed next. Their order in the record is the order of
    // sending.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, kMetadata);
    EXPECT_EQ(requests[1].path, kMetrics);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + test::kApiKey);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
    }

    const json metadata = json::parse(requests[0].body);
    // json keeps object members in key order and dump writes no spaces, so the round trip gives
    // back the same bytes only if the body was already sorted and compact.
    EXPECT_EQ(metadata.dump(), requests[0].body) << "members not sorted or not compact";
    std::vector<std::string> keys;
    for (const auto& [key, value] : metadata.items()) {
        keys.push_back(key);
    }
    // The whole list is compared, so a member added to or dropped from the metadata fails here
    // even when its value is null.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "aiModelMetadata", "aiModelPhaseAnalysis", "aiModelQualityScore", "aiModelSummary",
                        "assessmentCompletedAt", "assessmentRating", "assessmentStatus", "coreMetricsProcessedAt",
                        "coreMetricsStatus", "durationMs", "fileName", "fileSize", "processedAt", "processingStatus",
                        "projectMetadata", "projectName", "provider", "queuedAt", "sessionEndTime", "sessionId",
                        "sessionStartTime"}));
    EXPECT_EQ(metadata["fileSize"], 15);  // the row's size, not the item's
    // Both the row and the item say demo; my-app can only come from package.json in the session's
    // folder.
    EXPECT_EQ(metadata["projectName"], "my-app");
    EXPECT_EQ(metadata["projectMetadata"]["detectedProjectType"], "nodejs");
    EXPECT_EQ(metadata["coreMetricsStatus"], "pending");
    EXPECT_EQ(metadata["assessmentRating"], nullptr);

    const json metrics_body = json::parse(requests[1].body);
    EXPECT_EQ(metrics_body.dump(), requests[1].body);
    ASSERT_EQ(metrics_body["metrics"].size(), 1u);
    const json& row = metrics_body["metrics"][0];
    EXPECT_EQ(row.size(), 42u);
    EXPECT_EQ(row["sessionId"], "m1");
    EXPECT_EQ(row["errorTypes"], (json{"file_not_found", "general_error"}));
    EXPECT_EQ(row["improvementTips"], (json{"Tip one, with a comma", "Tip two"}));
    // An empty column becomes a list holding one empty string, not an empty list. Braces around a
    // single string make a one-element json array.
    EXPECT_EQ(row["overTopAffirmationsPhrases"], (json{""}));
    EXPECT_EQ(row["usedPlanMode"], false);
    // Columns left out of the INSERT are sent as null rather than dropped.
    EXPECT_EQ(row["usedTodoTracking"], nullptr);
    EXPECT_EQ(row["customMetrics"], nullptr);
    EXPECT_EQ(row["taskSuccessRate"], 0.75);
    EXPECT_EQ(row["readOperations"], 7);
    // The column was filled with 42 above, so its absence shows that this mode leaves it out; the
    // full upload does send it.
    EXPECT_FALSE(row.contains("totalInputTokens"));

    const std::string log = upload_log();
    EXPECT_NE(log.find("📁 Extracting project metadata from CWD: " + project.string()), std::string::npos);
    EXPECT_NE(log.find("✓ Extracted project: my-app (type: nodejs, git: none) - will embed in payload"), std::string::npos);
    EXPECT_NE(log.find("✓ Uploaded session metadata for m1"), std::string::npos);
    EXPECT_NE(log.find("✓ Uploaded metrics for session m1"), std::string::npos);
    EXPECT_EQ(log.find(test::kApiKey), std::string::npos);
}

TEST_F(MetricsOnly, WithoutAMetricsRowTheMetadataDecides) {
    add_session("m2", "{\"timestamp\":1}");
    accept_both();
    auto result = upload::metrics::upload_metrics_only(signed_in(), item_for("m2"));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // A missing metrics row is no error: the metadata goes out alone and the gap is only logged as
    // a warning.
    ASSERT_EQ(service_->requests().size(), 1u);
    const json metadata = json::parse(service_->requests()[0].body);
    // Without a cwd there is no folder to inspect, so the name stays demo and projectMetadata is
    // left out, not sent as null.
    EXPECT_EQ(metadata["projectName"], "demo");
    EXPECT_FALSE(metadata.contains("projectMetadata"));
    EXPECT_NE(upload_log().find(R"("level":"WARN","provider":"upload-queue","message":"⚠ No metrics found for session m2")"),
              std::string::npos);
}

TEST_F(MetricsOnly, AnUnreadableMetricsRowLeavesTheSessionWaitingWithNothingSent) {
    add_session("m3", "{\"timestamp\":1}");
    // A fraction where an integer belongs: the row exists but cannot be read.
    execute("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, read_operations) "
            "VALUES ('x3', 'm3', 'claude-code', 1, 1, 1.5)");
    // Starting from completed makes the pending found at the end proof that the call itself set
    // the status back.
    execute("UPDATE agent_sessions SET core_metrics_status = 'completed' WHERE session_id = 'm3'");
    accept_both();
    auto result = upload::metrics::upload_metrics_only(signed_in(), item_for("m3"));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Waiting arrives as a value, not as an error, so a caller has to look at it to tell a
    // postponed session from a sent one.
    EXPECT_EQ(*result, upload::metrics::MetricsOnlyOutcome::Waiting);
    EXPECT_TRUE(service_->requests().empty()) << "the metadata went out before the row was read";
    EXPECT_NE(upload_log().find("⚠ Failed to read session metrics: "), std::string::npos);
    // Left for the next metrics pass, which picks only pending sessions.
    EXPECT_EQ(query("SELECT core_metrics_status FROM agent_sessions WHERE session_id = 'm3'"),
              std::vector<std::string>{"pending"});
}

TEST_F(MetricsOnly, FailuresNameTheirStepAndStatus) {
    add_session("m4", "{\"timestamp\":1}");
    execute("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) "
            "VALUES ('x4', 'm4', 'claude-code', 1, 1)");
    // Each of these three calls spoils one input and leaves the others good. All fail before the
    // first request, which the empty record below confirms.
    auto no_key = signed_in();
    no_key.api_key.reset();
    EXPECT_EQ(upload::metrics::upload_metrics_only(no_key, item_for("m4")).error().message, "No API key configured");
    auto no_id = item_for("m4");
    no_id.session_id.reset();
    EXPECT_EQ(upload::metrics::upload_metrics_only(signed_in(), no_id).error().message,
              "Session ID required for metrics-only sync");
    EXPECT_EQ(upload::metrics::upload_metrics_only(signed_in(), item_for("gone")).error().message,
              "Session gone not found in database");
    EXPECT_TRUE(service_->requests().empty());

    // A metrics row exists, so the empty record for kMetrics shows that the refused metadata
    // stopped the run before its second post.
    service_->set_reply("POST", kMetadata, {403, "Forbidden", "text/plain"});
    auto refused = upload::metrics::upload_metrics_only(signed_in(), item_for("m4"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "Session metadata upload failed (metrics-only mode) with status 403 Forbidden: Forbidden");
    EXPECT_EQ(refused.error().http_status, 403);
    EXPECT_TRUE(service_->requests_to(kMetrics).empty());

    // The new metadata reply lets the run get as far as the metrics post, whose own status and
    // wording then reach the error.
    service_->set_reply("POST", kMetadata, {200, ""});
    service_->set_reply("POST", kMetrics, {500, "x", "text/plain"});
    auto failed = upload::metrics::upload_metrics_only(signed_in(), item_for("m4"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Session metrics upload failed with status 500 Internal Server Error: x");
    EXPECT_EQ(failed.error().http_status, 500);

    // Plain http to a remote host is refused as invalid input, which keeps the key off an
    // unencrypted connection.
    auto plain = signed_in();
    plain.server_url = "http://metrics.example.com";
    auto insecure = upload::metrics::upload_metrics_only(plain, item_for("m4"));
    ASSERT_FALSE(insecure.has_value());
    EXPECT_TRUE(insecure.error().invalid_input);
}

}  // namespace
}  // namespace tessaroke::upload_queue
