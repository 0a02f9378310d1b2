#pragma once
// The "Metrics Only" upload: the session's metadata without transcript or content hash, then its
// newest metrics row.

#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "database/metrics.h"
#include "upload_queue/types.h"
#include "upload_queue/upload/upload_error.h"
#include "upload_queue/upload/http.h"

namespace tessaroke::upload_queue::upload::metrics {

enum class MetricsOnlyOutcome {
    Sent,
    // The stored metrics row cannot be read: nothing was sent, and the session waits for the
    // next metrics computation, which writes the row anew.
    Waiting,
};

// The whole sync of one queued session. It does not mark the row; the upload task does.
UploadResult<MetricsOnlyOutcome> upload_metrics_only(config::TessarokeConfig config, const types::UploadItem& item,
                                       const http::Limits& limits = {});

// POST {serverUrl}/api/session-metrics/upload with {"metrics": [row]}.
UploadResult<void> upload_session_metrics(const std::string& server_url, const std::string& api_key,
                                          const database::SessionMetrics& metrics, const http::Limits& limits = {});

// The 42 members the metrics request sends for one row, sorted by name.
nlohmann::json metrics_payload(const database::SessionMetrics& metrics);

}  // namespace tessaroke::upload_queue::upload::metrics
