/*
 * Sorts failed attempts by kind and sets when the next may start, reading retry_count but leaving
 * it to the caller to raise.
 */
#include "upload_queue/upload/retry.h"

namespace tessaroke::upload_queue::upload::retry {

ErrorClass classify_error(const UploadError& error) {
    // Comes first because a local refusal has no status and would otherwise be classed as Other.
    if (error.invalid_input) {
        return ErrorClass::NoRetry;
    }
    if (!error.http_status) {
        return ErrorClass::Other;
    }
    const long status = *error.http_status;
    if (status == 400 || status == 401 || status == 403 || status == 404) {
        return ErrorClass::NoRetry;
    }
    if (status >= 500 && status <= 599) {
        return ErrorClass::ServerError;
    }
    return ErrorClass::Other;
}

std::chrono::seconds retry_delay(std::uint32_t retry_count) {
    // Only counts below the attempt limit are ever scheduled; the cap keeps the shift defined.
    const std::uint32_t exponent = retry_count + 1 < 30 ? retry_count + 1 : 30;
    return std::chrono::seconds(std::int64_t{1} << exponent);
}

std::chrono::seconds schedule_retry(types::UploadItem& item) {
    // Uses the count as it stands: 1 gives 4 s, whereas 0 would give 2 s.
    const auto delay = retry_delay(item.retry_count);
    item.next_retry_at = std::chrono::system_clock::now() + delay;
    return delay;
}

}  // namespace tessaroke::upload_queue::upload::retry
