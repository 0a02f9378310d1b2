/*
 * Reads what the database holds about a session and builds the JSON members that describe it in a
 * request. A caller reads first, then passes the session and rating to record_members and lets
 * add_project complete the same body. read_session and read_metrics return database trouble as an
 * UploadError, while read_rating treats it as no rating. Nothing is kept between calls.
 */
#include "upload_queue/upload/session_body.h"

#include <fmt/format.h>

#include "database/connection.h"
#include "upload_queue/upload/mappings.h"

namespace tessaroke::upload_queue::upload::session_body {

UploadResult<database::FullSession> read_session(const std::string& session_id) {
    // The result has two layers: the outer one fails when the query fails, the inner one is empty
    // when no such session exists. Both must be tested before the double dereference below.
    auto session = database::get_full_session_by_id(session_id);
    if (!session) {
        return std::unexpected(UploadError(fmt::format("Failed to get session data: {}", session.error())));
    }
    if (!*session) {
        return std::unexpected(UploadError(fmt::format("Session {} not found in database", session_id)));
    }
    return std::move(**session);
}

UploadResult<std::optional<database::SessionMetrics>> read_metrics(const std::string& session_id) {
    auto metrics = database::get_session_metrics(session_id);
    if (!metrics) {
        return std::unexpected(UploadError(fmt::format("Failed to read session metrics: {}", metrics.error())));
    }
    if (*metrics) {
        return std::move(*metrics);
    }
    // The read gives none both for no row and for a row it could not convert; tell them apart.
    auto rows = database::with_connection_mut([&](database::Connection& connection) -> Result<std::int64_t> {
        auto statement = TRY(connection.prepare("SELECT COUNT(*) FROM session_metrics WHERE session_id = ?"));
        TRY(statement.bind(1, database::SqlValue(session_id)));
        // COUNT(*) without GROUP BY yields exactly one row, even when nothing matches, so one step
        // is enough before column 0 is read.
        TRY(statement.step());
        return statement.integer(0);
    });
    if (!rows) {
        return std::unexpected(UploadError(fmt::format("Failed to read session metrics: {}", rows.error())));
    }
    // A row exists although the first read gave none, so it could not be converted. Returning an
    // empty optional here would make upload_metrics_only send the metadata and finish as if the
    // session had no metrics.
    if (*rows > 0) {
        return std::unexpected(
            UploadError(fmt::format("Failed to read session metrics: the stored metrics row of session {} cannot be read",
                                    session_id)));
    }
    return std::optional<database::SessionMetrics>();
}

// Puts the status into the error as a number as well as into its text, because classify_error
// looks at the number alone. The false says that the service refused the request, not a local
// check.
UploadError refused_by(const std::string& what, const http::Reply& reply) {
    return UploadError(fmt::format("{} with status {}: {}", what, http::status_text(reply.status), http::reason_body(reply)),
                       reply.status, false);
}

std::optional<std::string> read_rating(const std::string& session_id) {
    auto rating = database::get_session_rating(session_id);
    // A failed read and an unrated session give the same result, so a rating that cannot be read
    // does not stop the upload.
    return rating ? *rating : std::nullopt;
}

// Every key is assigned whether or not its column holds a value, so the set of members is the same
// for each session.
nlohmann::json record_members(const database::FullSession& session, const std::optional<std::string>& rating) {
    nlohmann::json body = nlohmann::json::object();
    body["provider"] = session.provider;
    body["sessionId"] = session.session_id;
    body["fileName"] = session.file_name;
    body["sessionStartTime"] = optional_json(format_timestamp_millis(session.session_start_time));
    body["sessionEndTime"] = optional_json(format_timestamp_millis(session.session_end_time));
    body["durationMs"] = optional_json(session.duration_ms);
    body["processingStatus"] = session.processing_status;
    body["queuedAt"] = optional_json(format_timestamp_millis(session.queued_at));
    body["processedAt"] = optional_json(format_timestamp_millis(session.processed_at));
    body["coreMetricsStatus"] = session.core_metrics_status;
    body["coreMetricsProcessedAt"] = optional_json(format_timestamp_millis(session.core_metrics_processed_at));
    body["assessmentStatus"] = session.assessment_status;
    body["assessmentCompletedAt"] = optional_json(format_timestamp_millis(session.assessment_completed_at));
    body["assessmentRating"] = optional_json(rating);
    body["aiModelSummary"] = optional_json(session.ai_model_summary);
    body["aiModelQualityScore"] = optional_json(session.ai_model_quality_score);
    // The column holds JSON as text. Parsing it first embeds a nested value instead of a quoted
    // string, and text that does not parse is treated like a missing column.
    body["aiModelMetadata"] = optional_json(parse_json_text(session.ai_model_metadata));
    body["aiModelPhaseAnalysis"] = optional_json(parse_json_text(session.ai_model_phase_analysis));
    return body;
}

void add_project(nlohmann::json& body, const types::UploadItem& item,
                 const std::optional<project_metadata::ProjectMetadata>& project) {
    // Without detected metadata the body gets no projectMetadata member at all, only the queued
    // name. With it, the detected name takes the place of the queued one.
    if (!project) {
        body["projectName"] = item.project_name;
        return;
    }
    body["projectName"] = project->name;
    body["projectMetadata"] = {
        {"cwd", project->path},
        {"detectedProjectType", project->project_type},
        {"gitRemoteUrl", optional_json(project->git_remote_url)},
    };
}

}  // namespace tessaroke::upload_queue::upload::session_body
