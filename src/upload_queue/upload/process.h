#pragma once
// Chooses the upload road of one queued session from its provider's sync mode.

#include <optional>

#include "config/config.h"
#include "upload_queue/types.h"
#include "upload_queue/upload/upload_error.h"
#include "upload_queue/upload/http.h"

namespace tessaroke::upload_queue::upload {

enum class UploadOutcome {
    Uploaded,
    // The provider's sync mode no longer asks for uploads: the item is dropped, its row left as
    // it is, neither synced nor failed.
    NotWanted,
    // Nothing could be sent yet and nothing failed: the row stays unsynced for a later attempt.
    Waiting,
};

UploadResult<UploadOutcome> process_upload_item(const std::optional<config::TessarokeConfig>& config,
                                                const types::UploadItem& item, const http::Limits& limits = {});

}  // namespace tessaroke::upload_queue::upload
