#pragma once
// Account sign-in and sign-out: a browser sign-in through the loopback callback server, the key
// checked against the service, the account stored and handed to the uploads.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/call.h"
#include "result.h"
#include "upload_queue/upload/http.h"

namespace tessaroke::upload_queue {
class UploadQueue;
}

namespace tessaroke::commands {

// The user record of the service's GET /auth/session reply.
struct UserInfo {
    std::string username;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;

    bool operator==(const UserInfo&) const = default;
};

// GET {server_url}/auth/session with the key as bearer token; the user, or the error text.
Result<UserInfo> verify_session(const std::string& server_url, const std::string& api_key,
                                const upload_queue::upload::http::Limits& limits = {});

// Opens an http(s) address with the desktop's default handler.
Result<void> open_in_default_browser(const std::string& url);

struct SignInOptions {
    std::function<Result<void>(const std::string& url)> open_url = open_in_default_browser;
    std::chrono::milliseconds wait_limit = std::chrono::minutes(5);
    upload_queue::upload::http::Limits verify_limits = {};
};

// The whole sign-in against `server_url`; on success the account is in config.json and, when
// `queue` is given, in the queue's configuration. The callback server is stopped on every path.
Result<void> sign_in(const std::string& server_url, const std::shared_ptr<upload_queue::UploadQueue>& queue,
                     const SignInOptions& options = {});
// Writes the all-absent account, then clears the queue's copy.
Result<void> sign_out(const std::shared_ptr<upload_queue::UploadQueue>& queue);

// `serverUrl`: text. Null.
CommandResult login_command(const Call& call);
// No arguments. Null.
CommandResult logout_command(const Call& call);

}  // namespace tessaroke::commands
