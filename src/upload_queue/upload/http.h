#pragma once
// The requests to the remote service: a new client per request, the API key only in the
// Authorization header, TLS verification on, finite time limits, and never a request that would
// carry the key over plain http to anything but the loopback interface.

#include <chrono>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::upload_queue::upload::http {

struct Limits {
    std::chrono::milliseconds connect{std::chrono::seconds(15)};
    std::chrono::milliseconds total{std::chrono::minutes(5)};
};

// A reply that arrived, whatever its status.
struct Reply {
    long status = 0;
    std::string body;  // at most kMaxReplyBytes are kept; invalid UTF-8 replaced
    bool body_complete = true;  // false when the transfer broke off after the status arrived
};

inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
// Reply text kept in an error (and so in a failure reason or a log line).
inline constexpr std::size_t kMaxReasonBodyBytes = 1000;

// https, or http to 127.0.0.0/8, ::1 or localhost; anything else is refused with a text that
// names the scheme and host only.
Result<void> check_server_url(std::string_view url);

// An error is the client's description of why no reply arrived (a time limit included).
Result<Reply> get(const std::string& url, const std::string& api_key, const Limits& limits = {});
Result<Reply> post_json(const std::string& url, const std::string& api_key, const std::string& body,
                        const Limits& limits = {});

bool is_success(long status);

// Whether a reply in the success range really reports success: it arrived whole (a reply cut
// off after its status line proves nothing), and a body that begins with a JSON object (or an
// array of them) does not give "success" (its last value) as anything but true. A body that is
// no JSON at all is the service's own and is not judged.
// The error is the reason, for callers to put into their own text.
Result<void> check_reported_success(const Reply& reply);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);
// The body as an error shows it: cut at a character boundary after kMaxReasonBodyBytes, or
// "Unknown error" when it could not be read whole.
std::string reason_body(const Reply& reply);

// Every byte but ASCII letters, digits and "-._~" as "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view value);

}  // namespace tessaroke::upload_queue::upload::http
