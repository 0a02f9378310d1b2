#pragma once
// The failure of one upload attempt: the text that is logged and stored as the failure reason,
// and what the retry rules decide on (the reply's HTTP status, or a local refusal).

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tessaroke::upload_queue::upload {

struct UploadError {
    // Any error text converts, so TRY passes on the errors of Result-returning helpers.
    UploadError(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    UploadError(std::string text, std::optional<long> status, bool refused)
        : message(std::move(text)), http_status(status), invalid_input(refused) {}

    std::string message;
    std::optional<long> http_status;  // the status of a reply outside 200 to 299
    bool invalid_input = false;       // refused before any request: trying again cannot help
};

template <typename T>
using UploadResult = std::expected<T, UploadError>;

}  // namespace tessaroke::upload_queue::upload
