#pragma once
// How a failed attempt is treated: refused for good, or tried again after a growing delay.

#include <chrono>
#include <cstdint>

#include "upload_queue/types.h"
#include "upload_queue/upload/upload_error.h"

namespace tessaroke::upload_queue::upload::retry {

enum class ErrorClass { NoRetry, ServerError, Other };

// An item fails for good when its failed-attempt count reaches this.
inline constexpr std::uint32_t kMaxAttempts = 3;

// By the reply's status, never by words in its body: 400, 401, 403 and 404, and a local
// refusal, are NoRetry; 500 to 599 ServerError; everything else Other.
ErrorClass classify_error(const UploadError& error);

// 2^(retry_count + 1) seconds: 4 s after the first failure, 8 s after the second.
std::chrono::seconds retry_delay(std::uint32_t retry_count);
// Sets next_retry_at to now plus the delay for the item's retry_count; returns the delay.
std::chrono::seconds schedule_retry(types::UploadItem& item);

}  // namespace tessaroke::upload_queue::upload::retry
