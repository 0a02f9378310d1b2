/*
 * Routes one queued item by its provider's sync mode. One mode reads the transcript and passes it
 * to v2::upload_v2, another runs metrics::upload_metrics_only, and a mode that matches neither
 * ends without sending anything. Errors from both roads go up to the caller through TRY, while a
 * deliberate skip or a wait is an outcome and not an error.
 */
#include "upload_queue/upload/process.h"

#include <fmt/format.h>

#include "config/provider_config.h"
#include "logging/logging.h"
#include "upload_queue/upload/metrics.h"
#include "upload_queue/upload/transcript.h"
#include "upload_queue/upload/v2.h"

namespace tessaroke::upload_queue::upload {
namespace {

// Compared with sync_mode character by character, so another spelling such as "metrics only" ends
// in NotWanted.
constexpr std::string_view kTranscriptAndMetrics = "Transcript and Metrics";
constexpr std::string_view kMetricsOnly = "Metrics Only";

}  // namespace

UploadResult<UploadOutcome> process_upload_item(const std::optional<config::TessarokeConfig>& config,
                                                const types::UploadItem& item, const http::Limits& limits) {
    if (!config) {
        return std::unexpected(UploadError("No configuration available"));
    }
    auto provider = config::load_provider_config(item.provider);
    if (!provider) {
        return std::unexpected(UploadError(fmt::format("Failed to load provider config: {}", provider.error())));
    }
    const std::string& mode = provider->sync_mode;
    if (mode == kTranscriptAndMetrics) {
        if (!item.session_id) {
            return std::unexpected(UploadError("Session ID required for upload"));
        }
        // Read before the upload starts, so a transcript that cannot be read ends the attempt with
        // nothing sent.
        const Transcript transcript = TRY(read_transcript(item));
        TRY(v2::upload_v2(*config, item, *item.session_id, transcript, limits));
        return UploadOutcome::Uploaded;
    }
    if (mode == kMetricsOnly) {
        const auto sent = TRY(metrics::upload_metrics_only(*config, item, limits));
        // Waiting is handed on as it is; reporting it as Uploaded would let an unsent session pass
        // for a finished one.
        return sent == metrics::MetricsOnlyOutcome::Sent ? UploadOutcome::Uploaded : UploadOutcome::Waiting;
    }
    // The user switched uploads off for this provider while the item waited: that is a choice,
    // not a failed upload, so the row is neither marked failed nor synced.
    (void)logging::log_provider_event(
        "upload-queue", "INFO",
        fmt::format("⚡ Sync mode is '{}', skipping upload (expected 'Metrics Only' or 'Transcript and Metrics'): {}",
                    mode, item.file_name));
    return UploadOutcome::NotWanted;
}

}  // namespace tessaroke::upload_queue::upload
