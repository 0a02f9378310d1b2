#pragma once
// The members the session upload and the metadata upload of "Metrics Only" mode share: the
// session's stored record and rating, and the project detected from the item's working folder.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database/metrics.h"
#include "database/ratings.h"
#include "project_metadata/project_metadata.h"
#include "upload_queue/types.h"
#include "upload_queue/upload/http.h"
#include "upload_queue/upload/upload_error.h"

namespace tessaroke::upload_queue::upload::session_body {

// "Failed to get session data: {e}" or "Session {id} not found in database".
UploadResult<database::FullSession> read_session(const std::string& session_id);
// The newest metrics row, none when the session has none. A row that exists but cannot be read
// is an error, so that each road says so rather than sending the session as if it had none.
UploadResult<std::optional<database::SessionMetrics>> read_metrics(const std::string& session_id);
// The rating, none when there is none or it cannot be read.
std::optional<std::string> read_rating(const std::string& session_id);

// Members from the record: provider, sessionId, fileName, the times, statuses, rating and the AI
// results. Each road adds its own members.
nlohmann::json record_members(const database::FullSession& session, const std::optional<std::string>& rating);

// "projectName", and "projectMetadata" when a project was detected.
void add_project(nlohmann::json& body, const types::UploadItem& item,
                 const std::optional<project_metadata::ProjectMetadata>& project);

// "{what} with status {status}: {body}", carrying the status for the retry rules.
UploadError refused_by(const std::string& what, const http::Reply& reply);

template <typename T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace tessaroke::upload_queue::upload::session_body
