#pragma once
// The session upload of "Transcript and Metrics" mode: a hash check, then one request with the
// session's record, its project, its metrics row and, when the service asks for it, the
// gzip-compressed transcript.

#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "upload_queue/types.h"
#include "upload_queue/upload/upload_error.h"
#include "upload_queue/upload/http.h"
#include "upload_queue/upload/transcript.h"

namespace tessaroke::upload_queue::upload::v2 {

// GET {serverUrl}/api/agent-sessions/check-hash?sessionId=..&fileHash=..; the reply's
// "needsUpload".
UploadResult<bool> check_file_hash(const std::string& server_url, const std::string& api_key,
                                   const std::string& session_id, const std::string& file_hash,
                                   const http::Limits& limits = {});

// Checks the transcript's hash and sends its bytes when the service asks for them. Nothing is
// logged on failure and nothing is written: the caller decides on the error.
UploadResult<void> upload_v2(config::TessarokeConfig config, const types::UploadItem& item,
                             const std::string& session_id, const Transcript& transcript,
                             const http::Limits& limits = {});

}  // namespace tessaroke::upload_queue::upload::v2
