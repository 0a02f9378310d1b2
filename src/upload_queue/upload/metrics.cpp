/*
 * Sends a session's metadata and then its metrics row as two POST requests. upload_metrics_only
 * checks the settings, reads the session and the row from the database, posts the metadata, and
 * calls upload_session_metrics only once the service has accepted it. A request counts as accepted
 * when its status is a success and its body does not report otherwise. The two requests are not
 * one transaction: if the second fails, the metadata has already been taken, yet the whole sync
 * returns an error.
 */
#include "upload_queue/upload/metrics.h"

#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/utf8.h"
#include "database/uploads.h"
#include "logging/logging.h"
#include "project_metadata/project_metadata.h"
#include "upload_queue/upload/mappings.h"
#include "upload_queue/upload/session_body.h"

namespace tessaroke::upload_queue::upload::metrics {
namespace {

using session_body::optional_json;

constexpr std::string_view kMetadataPath = "/api/agent-sessions/upload";
constexpr std::string_view kMetricsPath = "/api/session-metrics/upload";

// The return value is dropped, so nothing it reports can change the outcome of an upload.
void log(std::string_view level, const std::string& message) {
    (void)logging::log_provider_event("upload-queue", level, message);
}

using http::is_success;
using session_body::refused_by;

// Every piece kept, trimmed, empty ones too: the empty text is one empty piece.
nlohmann::json split_keeping_empty(const std::optional<std::string>& text, char separator) {
    if (!text) {
        return nullptr;
    }
    // Unlike split_comma_text this keeps the gaps: "a,,b" gives "a", "" and "b", so positions in
    // the list match those in the stored text.
    nlohmann::json pieces = nlohmann::json::array();
    std::string_view rest = *text;
    while (true) {
        const std::size_t at = rest.find(separator);
        pieces.push_back(std::string(common::trim_unicode_space(rest.substr(0, at))));
        if (at == std::string_view::npos) {
            return pieces;
        }
        rest.remove_prefix(at + 1);
    }
}

// Detection cannot fail the upload. A missing working directory and a failed extraction both give
// std::nullopt, and add_project then falls back to the project name stored in the queued item.
std::optional<project_metadata::ProjectMetadata> detect_project(const types::UploadItem& item) {
    if (!item.cwd) {
        return std::nullopt;
    }
    log("INFO", fmt::format("📁 Extracting project metadata from CWD: {}", *item.cwd));
    auto project = project_metadata::extract_project_metadata(*item.cwd);
    if (!project) {
        log("WARN", fmt::format("⚠ Could not extract project metadata: {} - using folder name", project.error()));
        return std::nullopt;
    }
    log("INFO", fmt::format("✓ Extracted project: {} (type: {}, git: {}) - will embed in payload", project->name,
                            project->project_type, project->git_remote_url.value_or("none")));
    return std::move(*project);
}

}  // namespace

// Unqualified optional_json is the one from session_body, because the using-declaration hides the
// outer function of that name. A new floating-point column therefore needs the upload:: qualifier
// to reach the version that turns NaN and infinity into null. The braces form a JSON object only
// while every entry is a pair that starts with a string; a single entry of another shape would
// turn the whole value into an array.
nlohmann::json metrics_payload(const database::SessionMetrics& m) {
    return {
        {"sessionId", m.session_id},
        {"provider", m.provider},
        {"responseLatencyMs", upload::optional_json(m.response_latency_ms)},
        {"taskCompletionTimeMs", upload::optional_json(m.task_completion_time_ms)},
        {"performanceTotalResponses", optional_json(m.performance_total_responses)},
        {"readWriteRatio", upload::optional_json(m.read_write_ratio)},
        {"inputClarityScore", upload::optional_json(m.input_clarity_score)},
        {"readOperations", optional_json(m.read_operations)},
        {"writeOperations", optional_json(m.write_operations)},
        {"totalUserMessages", optional_json(m.total_user_messages)},
        {"errorCount", optional_json(m.error_count)},
        {"errorTypes", split_keeping_empty(m.error_types, ',')},
        {"lastErrorMessage", optional_json(m.last_error_message)},
        {"recoveryAttempts", optional_json(m.recovery_attempts)},
        {"fatalErrors", optional_json(m.fatal_errors)},
        {"interruptionRate", upload::optional_json(m.interruption_rate)},
        {"sessionLengthMinutes", upload::optional_json(m.session_length_minutes)},
        {"totalInterruptions", optional_json(m.total_interruptions)},
        {"engagementTotalResponses", optional_json(m.engagement_total_responses)},
        {"taskSuccessRate", upload::optional_json(m.task_success_rate)},
        {"iterationCount", optional_json(m.iteration_count)},
        {"processQualityScore", upload::optional_json(m.process_quality_score)},
        {"usedPlanMode", optional_json(m.used_plan_mode)},
        {"usedTodoTracking", optional_json(m.used_todo_tracking)},
        {"overTopAffirmations", optional_json(m.over_top_affirmations)},
        {"successfulOperations", optional_json(m.successful_operations)},
        {"totalOperations", optional_json(m.total_operations)},
        {"exitPlanModeCount", optional_json(m.exit_plan_mode_count)},
        {"todoWriteCount", optional_json(m.todo_write_count)},
        {"overTopAffirmationsPhrases", split_keeping_empty(m.over_top_affirmations_phrases, ',')},
        {"improvementTips", split_keeping_empty(m.improvement_tips, '\n')},
        {"customMetrics", optional_json(parse_json_text(m.custom_metrics))},
        {"gitTotalFilesChanged", optional_json(m.git_total_files_changed)},
        {"gitLinesAdded", optional_json(m.git_lines_added)},
        {"gitLinesRemoved", optional_json(m.git_lines_removed)},
        {"gitLinesModified", optional_json(m.git_lines_modified)},
        {"gitNetLinesChanged", optional_json(m.git_net_lines_changed)},
        {"gitLinesReadPerLineChanged", upload::optional_json(m.git_lines_read_per_line_changed)},
        {"gitReadsPerFileChanged", upload::optional_json(m.git_reads_per_file_changed)},
        {"gitLinesChangedPerMinute", upload::optional_json(m.git_lines_changed_per_minute)},
        {"gitLinesChangedPerToolUse", upload::optional_json(m.git_lines_changed_per_tool_use)},
        {"totalLinesRead", optional_json(m.total_lines_read)},
    };
}

UploadResult<void> upload_session_metrics(const std::string& server_url, const std::string& api_key,
                                          const database::SessionMetrics& metrics, const http::Limits& limits) {
    const nlohmann::json body = {{"metrics", nlohmann::json::array({metrics_payload(metrics)})}};
    auto reply = http::post_json(server_url + std::string(kMetricsPath), api_key, common::dump_compact(body), limits);
    if (!reply) {
        return std::unexpected(UploadError(fmt::format("Failed to upload metrics: {}", reply.error())));
    }
    // The status is judged before the body, so a refusal keeps its code: refused_by stores it in
    // the error, where retry::classify_error needs it to tell a 404 from a 503.
    if (!is_success(reply->status)) {
        return std::unexpected(refused_by("Session metrics upload failed", *reply));
    }
    // A success status is not enough, since the body may still say "success": false. This error is
    // built without a status, because the code received would not describe the failure.
    if (auto reported = http::check_reported_success(*reply); !reported) {
        return std::unexpected(UploadError(fmt::format("Session metrics upload failed: {}", reported.error())));
    }
    log("INFO", fmt::format("✓ Uploaded metrics for session {}", metrics.session_id));
    return {};
}

UploadResult<MetricsOnlyOutcome> upload_metrics_only(config::TessarokeConfig config, const types::UploadItem& item,
                                       const http::Limits& limits) {
    if (!config.api_key) {
        return std::unexpected(UploadError("No API key configured"));
    }
    if (!config.server_url) {
        return std::unexpected(UploadError("No server URL configured"));
    }
    if (!item.session_id) {
        return std::unexpected(UploadError("Session ID required for metrics-only sync"));
    }
    // These references point into the local copy of config and into the caller's item, so both
    // must stay unchanged until the requests are done. The checks above make the dereferences
    // valid.
    const std::string& server_url = *config.server_url;
    const std::string& api_key = *config.api_key;
    const std::string& session_id = *item.session_id;
    // Checked before the database is read or anything is sent. The last argument marks the error
    // as invalid input, which classify_error turns into NoRetry, as the same address would be
    // refused each time. Both paths are appended to the same server_url, so one check covers the
    // scheme and host of both requests.
    if (auto allowed = http::check_server_url(server_url + std::string(kMetadataPath)); !allowed) {
        return std::unexpected(UploadError(allowed.error(), std::nullopt, true));
    }

    const database::FullSession session = TRY(session_body::read_session(session_id));
    // Read before anything is sent: a row that cannot be read would otherwise fail every attempt
    // after the metadata had already gone out.
    auto read = session_body::read_metrics(session_id);
    // A failed query lands here as well as a row that cannot be converted. Either way the result
    // is Waiting and not an error, so the caller does not see a failed attempt.
    if (!read) {
        // Marked so the next metrics pass recomputes the row, and no poll picks the session
        // (nor logs this again) before it does.
        const auto marked = database::mark_metrics_pending(session_id);
        // A failure to mark the row only lengthens this message; the outcome stays Waiting.
        log("WARN", fmt::format("⚠ {}; session {} waits for its metrics to be computed again{}", read.error().message,
                                session_id,
                                marked ? "" : fmt::format(" (its metrics could not be marked pending: {})",
                                                          marked.error())));
        return MetricsOnlyOutcome::Waiting;
    }
    // This can still be empty, because a session without a metrics row is no error; its metadata
    // is sent all the same.
    const auto metrics = std::move(*read);
    const auto project = detect_project(item);
    const auto rating = session_body::read_rating(session_id);

    nlohmann::json body = session_body::record_members(session, rating);
    // Objects of nlohmann::json are kept sorted by name, so members added after record_members
    // need no particular order.
    body["fileSize"] = session.file_size;
    session_body::add_project(body, item, project);

    auto reply = http::post_json(server_url + std::string(kMetadataPath), api_key, common::dump_compact(body), limits);
    if (!reply) {
        return std::unexpected(UploadError(fmt::format("Failed to upload session metadata: {}", reply.error())));
    }
    if (!is_success(reply->status)) {
        return std::unexpected(refused_by("Session metadata upload failed (metrics-only mode)", *reply));
    }
    if (auto reported = http::check_reported_success(*reply); !reported) {
        return std::unexpected(
            UploadError(fmt::format("Session metadata upload failed (metrics-only mode): {}", reported.error())));
    }
    log("INFO", fmt::format("✓ Uploaded session metadata for {}", session_id));

    // Tested only after the metadata was accepted, so a session without metrics ends as Sent and
    // not as Waiting.
    if (!metrics) {
        log("WARN", fmt::format("⚠ No metrics found for session {}", session_id));
        return MetricsOnlyOutcome::Sent;
    }
    // An error here leaves the function although the metadata is already stored remotely. Another
    // call starts from the top and posts the metadata a second time.
    TRY(upload_session_metrics(server_url, api_key, *metrics, limits));
    return MetricsOnlyOutcome::Sent;
}

}  // namespace tessaroke::upload_queue::upload::metrics
