/*
 * Sends one session to the service in two requests: a GET that asks whether the transcript with
 * this hash is still wanted, then a POST whose JSON body is built from the stored session record,
 * its metrics row and the detected project. upload_v2 drives the whole path and takes its first
 * network step through check_file_hash. The answer decides only whether the compressed transcript
 * joins the body, since the POST follows either way. A failure returns early as an UploadError,
 * whose status and refusal mark serve the retry rules. No state is kept between calls, so a
 * repeated attempt runs all the steps again.
 */
#include "upload_queue/upload/v2.h"

#include <fmt/format.h>

#include "common/json.h"
#include "database/metrics.h"
#include "logging/logging.h"
#include "project_metadata/project_metadata.h"
#include "upload_queue/compression.h"
#include "upload_queue/upload/mappings.h"
#include "upload_queue/upload/session_body.h"

namespace tessaroke::upload_queue::upload::v2 {
namespace {

using session_body::optional_json;

// Appended to the server URL as plain text, so each path brings the slash that separates it from
// the host.
constexpr std::string_view kCheckHashPath = "/api/agent-sessions/check-hash";
constexpr std::string_view kUploadPath = "/api/agent-sessions/upload-v2";

using http::is_success;
using session_body::refused_by;

// The 54 members of the metrics object, each named after its column in camel case.
nlohmann::json metrics_object(const database::SessionMetrics& m) {
    // Each entry is a two-item list that starts with a string, which is what makes nlohmann::json
    // build an object here; one entry of another shape would turn the whole result into an array.
    // Keys stay present when a column is empty: session_body's optional_json then gives null. The
    // calls written upload::optional_json are qualified because the using declaration above hides
    // the function of that name in the outer namespace. The last six columns are converted from
    // their stored text first.
    return {
        {"sessionId", m.session_id},
        {"provider", m.provider},
        {"lastErrorMessage", optional_json(m.last_error_message)},
        {"compactEventCount", optional_json(m.compact_event_count)},
        {"contextLength", optional_json(m.context_length)},
        {"contextWindowSize", optional_json(m.context_window_size)},
        {"engagementTotalResponses", optional_json(m.engagement_total_responses)},
        {"errorCount", optional_json(m.error_count)},
        {"exitPlanModeCount", optional_json(m.exit_plan_mode_count)},
        {"fatalErrors", optional_json(m.fatal_errors)},
        {"gitLinesAdded", optional_json(m.git_lines_added)},
        {"gitLinesModified", optional_json(m.git_lines_modified)},
        {"gitLinesRemoved", optional_json(m.git_lines_removed)},
        {"gitNetLinesChanged", optional_json(m.git_net_lines_changed)},
        {"gitTotalFilesChanged", optional_json(m.git_total_files_changed)},
        {"iterationCount", optional_json(m.iteration_count)},
        {"messagesUntilFirstCompact", optional_json(m.messages_until_first_compact)},
        {"overTopAffirmations", optional_json(m.over_top_affirmations)},
        {"performanceTotalResponses", optional_json(m.performance_total_responses)},
        {"readOperations", optional_json(m.read_operations)},
        {"recoveryAttempts", optional_json(m.recovery_attempts)},
        {"successfulOperations", optional_json(m.successful_operations)},
        {"todoWriteCount", optional_json(m.todo_write_count)},
        {"totalCacheCreated", optional_json(m.total_cache_created)},
        {"totalCacheRead", optional_json(m.total_cache_read)},
        {"totalInputTokens", optional_json(m.total_input_tokens)},
        {"totalInterruptions", optional_json(m.total_interruptions)},
        {"totalLinesRead", optional_json(m.total_lines_read)},
        {"totalOperations", optional_json(m.total_operations)},
        {"totalOutputTokens", optional_json(m.total_output_tokens)},
        {"totalUserMessages", optional_json(m.total_user_messages)},
        {"writeOperations", optional_json(m.write_operations)},
        {"avgTokensPerMessage", upload::optional_json(m.avg_tokens_per_message)},
        {"contextUtilizationPercent", upload::optional_json(m.context_utilization_percent)},
        {"gitLinesChangedPerMinute", upload::optional_json(m.git_lines_changed_per_minute)},
        {"gitLinesChangedPerToolUse", upload::optional_json(m.git_lines_changed_per_tool_use)},
        {"gitLinesReadPerLineChanged", upload::optional_json(m.git_lines_read_per_line_changed)},
        {"gitReadsPerFileChanged", upload::optional_json(m.git_reads_per_file_changed)},
        {"inputClarityScore", upload::optional_json(m.input_clarity_score)},
        {"interruptionRate", upload::optional_json(m.interruption_rate)},
        {"processQualityScore", upload::optional_json(m.process_quality_score)},
        {"readWriteRatio", upload::optional_json(m.read_write_ratio)},
        {"responseLatencyMs", upload::optional_json(m.response_latency_ms)},
        {"sessionLengthMinutes", upload::optional_json(m.session_length_minutes)},
        {"taskCompletionTimeMs", upload::optional_json(m.task_completion_time_ms)},
        {"taskSuccessRate", upload::optional_json(m.task_success_rate)},
        {"usedPlanMode", optional_json(m.used_plan_mode)},
        {"usedTodoTracking", optional_json(m.used_todo_tracking)},
        {"contextImprovementTips", optional_json(split_comma_text(m.context_improvement_tips))},
        {"errorTypes", optional_json(split_comma_text(m.error_types))},
        {"improvementTips", optional_json(split_comma_text(m.improvement_tips))},
        {"overTopAffirmationsPhrases", optional_json(split_comma_text(m.over_top_affirmations_phrases))},
        {"customMetrics", optional_json(parse_json_text(m.custom_metrics))},
        {"compactEventSteps", optional_json(parse_integer_list_text(m.compact_event_steps))},
    };
}

}  // namespace

// Gives the service's yes or no, and an error for a reply that is not clearly one of them. A
// garbled reply must not pass for "no upload needed", because the session would then go out
// without its transcript.
UploadResult<bool> check_file_hash(const std::string& server_url, const std::string& api_key,
                                   const std::string& session_id, const std::string& file_hash,
                                   const http::Limits& limits) {
    // Encoding keeps separators inside a value from splitting the query: a session id "a&b" sent
    // as written would end the sessionId parameter after "a".
    const std::string url = fmt::format("{}{}?sessionId={}&fileHash={}", server_url, kCheckHashPath,
                                        http::percent_encode(session_id), http::percent_encode(file_hash));
    auto reply = http::get(url, api_key, limits);
    // No reply means no HTTP status either, so http_status stays empty in this error.
    if (!reply) {
        return std::unexpected(UploadError(fmt::format("Failed to check hash: {}", reply.error())));
    }
    // The status is judged before the body, so an error page that is not JSON is reported with its
    // status and text instead of as a parse failure.
    if (!is_success(reply->status)) {
        return std::unexpected(refused_by("Hash check failed", *reply));
    }
    // A truncated body is named as such here; passed on to the parser, it would surface as a
    // puzzling syntax error.
    if (!reply->body_complete) {
        return std::unexpected(UploadError("Failed to parse hash check response: the reply was cut off"));
    }
    auto parsed = common::parse_strict(reply->body);
    if (!parsed) {
        return std::unexpected(UploadError(fmt::format("Failed to parse hash check response: {}", parsed.error())));
    }
    // find() returns end() on a value that is not an object, so without this check a reply such as
    // [] would be reported as a missing field.
    if (!parsed->is_object()) {
        return std::unexpected(UploadError("Failed to parse hash check response: the reply is not a JSON object"));
    }
    const auto member = parsed->find("needsUpload");
    if (member == parsed->end()) {
        return std::unexpected(UploadError("Failed to parse hash check response: missing field `needsUpload`"));
    }
    // get<bool>() throws on another type. Checking first keeps the failure in the return value,
    // and a 1, a null or the text "true" is refused rather than converted.
    if (!member->is_boolean()) {
        return std::unexpected(UploadError("Failed to parse hash check response: `needsUpload` is not a boolean"));
    }
    return member->get<bool>();
}

// Local refusals come first, then the hash check, then the database reads, then the POST. The
// configuration is taken by value, so the references to its URL and key hold for the whole call
// even if the queue's configuration is replaced meanwhile.
UploadResult<void> upload_v2(config::TessarokeConfig config, const types::UploadItem& item,
                             const std::string& session_id, const Transcript& transcript, const http::Limits& limits) {
    // This error and the next are built from text alone, so invalid_input stays false and a
    // missing setting is not marked as beyond retrying, unlike the refused URL below.
    if (!config.api_key) {
        return std::unexpected(UploadError("No API key configured"));
    }
    if (!config.server_url) {
        return std::unexpected(UploadError("No server URL configured"));
    }
    const std::string& server_url = *config.server_url;
    const std::string& api_key = *config.api_key;
    // Checked before the first request, because that request already carries the API key. The last
    // argument, true, sets invalid_input: the same URL would be refused again on the next attempt.
    if (auto allowed = http::check_server_url(server_url + std::string(kCheckHashPath)); !allowed) {
        return std::unexpected(UploadError(allowed.error(), std::nullopt, true));
    }

    const std::string& file_hash = transcript.hash;
    const bool needs_upload = TRY(check_file_hash(server_url, api_key, session_id, file_hash, limits));

    // Stays empty when the service already has the transcript, and that emptiness later keeps both
    // content members out of the body.
    std::optional<std::string> content;
    if (needs_upload) {
        // The compressed bytes are not valid text, which a JSON string must be, hence base64. It
        // turns 3 bytes into 4 characters, so 3,000,000 compressed bytes take 4,000,000 characters
        // in the body.
        content = compression::base64_encode(TRY(compression::compress_file_content(transcript.bytes)));
    } else {
        (void)logging::log_provider_event("upload-queue", "INFO",
                                          fmt::format("⚡ File hash matches, skipping content upload for {}", session_id));
    }

    // The record is the base of the body, so a session that cannot be read ends the attempt here,
    // before anything is posted.
    const database::FullSession session = TRY(session_body::read_session(session_id));
    // A stored metrics row that cannot be read must not hold the transcript back for ever.
    std::optional<database::SessionMetrics> metrics;
    // A successful read may still hold no row; metrics then stays empty and no warning is logged.
    if (auto read = session_body::read_metrics(session_id)) {
        metrics = std::move(*read);
    } else {
        (void)logging::log_provider_event(
            "upload-queue", "WARN",
            fmt::format("⚠ {}; uploading session {} without metrics", read.error().message, session_id));
    }
    const auto rating = session_body::read_rating(session_id);
    std::optional<project_metadata::ProjectMetadata> project;
    // Detection only adds to the body, so an item without a working folder or a failed detection
    // leaves `project` empty and the upload goes on.
    if (item.cwd) {
        if (auto detected = project_metadata::extract_project_metadata(*item.cwd)) {
            project = std::move(*detected);
        }
    }

    nlohmann::json body = session_body::record_members(session, rating);
    body["filePath"] = session.file_path;
    // The size is the queue item's figure and the path comes from the record; of these three
    // members only the hash is taken from the transcript in hand.
    body["fileSize"] = item.file_size;
    body["fileHash"] = file_hash;
    // These three go out as null when the record lacks them, while content and metrics below are
    // left out altogether.
    body["gitBranch"] = optional_json(session.git_branch);
    body["firstCommitHash"] = optional_json(session.first_commit_hash);
    body["latestCommitHash"] = optional_json(session.latest_commit_hash);
    // The encoding is named only together with the content it describes. The hash above is sent in
    // both cases.
    if (content) {
        body["content"] = std::move(*content);
        body["contentEncoding"] = "gzip";
    }
    if (metrics) {
        body["metrics"] = metrics_object(*metrics);
    }
    session_body::add_project(body, item, project);

    auto reply = http::post_json(server_url + std::string(kUploadPath), api_key, common::dump_compact(body), limits);
    if (!reply) {
        return std::unexpected(UploadError(fmt::format("HTTP request failed: {}", reply.error())));
    }
    if (!is_success(reply->status)) {
        return std::unexpected(refused_by("Upload v2 failed", *reply));
    }
    // A 2xx reply can still report a failure in its body. That error carries no status, since the
    // status itself was a success.
    if (auto reported = http::check_reported_success(*reply); !reported) {
        return std::unexpected(UploadError(fmt::format("Upload v2 failed: {}", reported.error())));
    }
    (void)logging::log_provider_event("upload-queue", "DEBUG", fmt::format("✓ Uploaded session via v2 for {}", session_id));
    return {};
}

}  // namespace tessaroke::upload_queue::upload::v2
