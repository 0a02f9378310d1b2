/*
 * Carries out account sign-in and sign-out for the login and logout commands. Sign-in starts the
 * loopback server, opens the browser, waits for the key, checks it with the service, stores the
 * account and only then gives it to the upload queue, so a failed step leaves the later ones
 * undone. The session check is used twice: on the delivered key, and to name an account on the
 * confirmation page. Sign-out keeps the same order, stored account first and queue second.
 * Failures travel upward as text, each step adding its own prefix.
 */
#include "commands/account_commands.h"

#include <fmt/format.h>

#include "auth_server/auth_server.h"
#include "commands/app_state.h"
#include "common/json.h"
#include "config/config.h"
#include "logging/logging.h"
#include "shell/main_loop.h"
#include "shell/plugins/shell/open.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::commands {
namespace {

namespace http = upload_queue::upload::http;
using auth_server::AuthError;
using auth_server::AuthServer;

constexpr std::string_view kTarget = "tessaroke::commands::account";
// Asks the page to open an address in a new tab of the user's browser; payload {"url": ...}.
constexpr std::string_view kOpenUrlEvent = "open-url";

// A member that may be missing or null; present, it must be a string.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return fail(fmt::format("invalid type: {}, expected a string for `{}`", common::describe_value(*found), name));
    }
    return found->get<std::string>();
}

// Only `user` and its `username` are required, and other members are ignored.
// {"user":{"username":"ada","name":null}} gives the username "ada" with no name and no avatar,
// while a null username is refused because it is not a string.
Result<UserInfo> parse_session_response(std::string_view body) {
    const nlohmann::json reply = TRY(common::parse_strict(body));
    if (!reply.is_object()) {
        return fail(fmt::format("invalid type: {}, expected an object", common::describe_value(reply)));
    }
    const auto user = reply.find("user");
    if (user == reply.end()) {
        return fail("missing field `user`");
    }
    if (!user->is_object()) {
        return fail(fmt::format("invalid type: {}, expected an object for `user`", common::describe_value(*user)));
    }
    const auto username = user->find("username");
    if (username == user->end()) {
        return fail("missing field `username`");
    }
    if (!username->is_string()) {
        return fail(
            fmt::format("invalid type: {}, expected a string for `username`", common::describe_value(*username)));
    }
    return UserInfo{.username = username->get<std::string>(),
                    .name = TRY(optional_text(*user, "name")),
                    .avatar_url = TRY(optional_text(*user, "avatarUrl"))};
}

// Turns a failed wait into words for the person. The 5 minutes match the default `wait_limit` and
// are not computed from it, so the two have to be changed together.
std::string wait_failure_text(const AuthError& error) {
    switch (error.kind()) {
    case AuthError::Kind::Timeout: return "Authentication timed out after 5 minutes. Please try again.";
    case AuthError::Kind::AuthenticationFailed: return fmt::format("Authentication failed: {}", error.reason());
    default: return fmt::format("Authentication error: {}", error.display());
    }
}

// Steps from opening the browser to handing the account to the queue; the caller stops the
// server whatever this gives.
Result<void> complete_sign_in(auth_server::CallbackReceiver& receiver,
                              const std::string& server_url, const std::string& browser_address,
                              const std::shared_ptr<upload_queue::UploadQueue>& queue, const SignInOptions& options) {
    // The receiver already exists at this point, so a callback that arrives before the wait begins
    // is held in the future and not lost.
    if (auto opened = options.open_url(browser_address); !opened) {
        return fail(fmt::format("Failed to open browser: {}", opened.error()));
    }
    // Blocks the calling thread until a callback is delivered, the channel closes or the limit
    // passes.
    auto callback = AuthServer::wait_for_callback_with_timeout(receiver, options.wait_limit);
    if (!callback) {
        return fail(wait_failure_text(callback.error()));
    }

    logging::app_info(kTarget, "Verifying session with server", {{"server_url", server_url}});
    // The key counts for nothing until the service accepts it. The user's details come from this
    // reply, whereas the tenant comes from the callback.
    auto user = verify_session(server_url, callback->key, options.verify_limits);
    if (!user) {
        return fail(fmt::format("Failed to verify credentials: {}", user.error()));
    }
    logging::app_info(kTarget, "Session verified successfully", {{"username", user->username}});

    // Empties `callback` and `user` by moving from them, so neither may be read after this.
    config::TessarokeConfig account{.api_key = std::move(callback->key),
                                    .server_url = server_url,
                                    .username = std::move(user->username),
                                    .name = std::move(user->name),
                                    .avatar_url = std::move(user->avatar_url),
                                    .tenant_id = std::move(callback->tenant_id),
                                    .tenant_name = std::move(callback->tenant_name)};
    logging::app_info(kTarget, "Saving authentication configuration");
    // Saving comes before the queue is told: if it fails, the queue keeps its earlier
    // configuration. It also has to come first because the account is moved into the queue below.
    if (auto saved = config::save_config(account); !saved) {
        return fail(fmt::format("Failed to save configuration: {}", saved.error()));
    }
    logging::app_info(kTarget, "Configuration saved successfully");
    if (queue) {
        queue->set_config(std::move(account));
    }
    logging::app_info(kTarget, "Upload queue configuration updated");
    return {};
}

// In browser mode the desktop may have no handler at all, while the user sits in a browser:
// the page then opens the same address itself. Only web addresses go that way.
std::function<Result<void>(const std::string&)> open_here_or_in_page(shell::AppHandle app) {
    // The handle is moved into the returned function, which may therefore outlive this call.
    return [app = std::move(app)](const std::string& url) -> Result<void> {
        auto opened = open_in_default_browser(url);
        const bool web = url.starts_with("https://") || url.starts_with("http://");
        // An address that is not http or https returns its original error, since the page is only
        // asked to open web addresses.
        if (opened || !web) {
            return opened;
        }
        // The address carries the attempt's state, so it stays out of the log.
        logging::app_info(kTarget, "No desktop handler opened the sign-in page; the page opens it");
        // The event brings back no outcome, so success here means only that the page was asked. If
        // no page opens, the sign-in ends at the wait limit.
        app.emit(kOpenUrlEvent, shell::Json{{"url", url}});
        return {};
    };
}

}  // namespace

// Any status from 200 to 299 must carry a readable user record; any other becomes an error holding
// the status and the body. A request that gets no reply at all returns its own error from TRY.
Result<UserInfo> verify_session(const std::string& server_url, const std::string& api_key,
                                const http::Limits& limits) {
    const std::string address = server_url + "/auth/session";
    fmt::print("Making request to: {}\n", address);
    const http::Reply reply = TRY(http::get(address, api_key, limits));
    const std::string status = http::status_text(reply.status);
    fmt::print("Response status: {}\n", status);
    if (reply.status >= 200 && reply.status <= 299) {
        // Checked before parsing, so that a reply cut short is reported as such and not as
        // malformed JSON.
        if (!reply.body_complete) {
            return fail("the reply body could not be read whole");
        }
        logging::app_debug(kTarget, "Session verification response", {{"response_body", http::reason_body(reply)}});
        return parse_session_response(reply.body);
    }
    // An unreadable body does not hide the status: fixed words take its place in the error.
    const std::string body = reply.body_complete ? http::reason_body(reply) : "Unable to read error response";
    fmt::print("Error response body: {}\n", body);
    return fail(fmt::format("Session verification failed with status: {} - {}", status, body));
}

Result<void> open_in_default_browser(const std::string& url) {
    // The launch runs on the main loop and its outcome comes back through `finish`, null for
    // success or the error text as JSON. The address is captured by value, so the task does not
    // depend on the caller's string.
    const shell::InvokeResult opened = shell::on_main_loop([url](shell::Finish finish) {
        auto launched = shell::plugins::shell::open_with_default_handler(url);
        finish(launched ? shell::InvokeResult(shell::Json(nullptr)) : std::unexpected(shell::Json(launched.error())));
    });
    if (!opened) {
        // A JSON string is unwrapped because dump() would put quotes around the message; other
        // values are dumped as they are.
        return fail(opened.error().is_string() ? opened.error().get<std::string>() : opened.error().dump());
    }
    return {};
}

Result<void> sign_in(const std::string& server_url, const std::shared_ptr<upload_queue::UploadQueue>& queue,
                     const SignInOptions& options) {
    // The key will travel to this address: refused before a server starts or a browser opens.
    TRY(http::check_server_url(server_url));
    // A callback without the attempt's state names its account before the person confirms it.
    auto account_of = [server_url, limits = options.verify_limits](
                          const std::string& key) -> std::expected<std::string, std::string> {
        // Runs while the attempt is still waiting, for a key nobody has confirmed yet, so it only
        // looks up the account and stores nothing.
        auto user = verify_session(server_url, key, limits);
        if (!user) {
            return std::unexpected(std::move(user.error()));
        }
        // A record without a name is shown by its username alone.
        return user->name ? fmt::format("{} ({})", *user->name, user->username) : user->username;
    };
    auto started = AuthServer::start({}, std::move(account_of));
    if (!started) {
        return fail(fmt::format("Failed to start authentication server: {}", started.error().display()));
    }
    // A reference into `started`, which owns the server and must stay in place until the shutdown
    // below.
    AuthServer& server = *started->server;
    // The callback address is encoded because it is itself a URL and has to survive as one query
    // value.
    const std::string auth_url =
        fmt::format("{}/auth/desktop?redirect_uri={}", server_url, http::percent_encode(server.callback_url()));
    // The state stays out of the log: whoever reads it could forge a callback.
    logging::app_info(kTarget, "Authentication server started",
                      {{"port", server.port()}, {"callback_url", server.callback_url()}, {"auth_url", auth_url}});
    // Added only after the logging above. The state is hex digits, so it needs no encoding.
    const std::string browser_address = fmt::format("{}&state={}", auth_url, server.state());

    // Kept in a variable and not passed through TRY, which would return early on failure and skip
    // the shutdown.
    Result<void> result = complete_sign_in(started->receiver, server_url, browser_address, queue, options);
    server.shutdown();
    return result;
}

Result<void> sign_out(const std::shared_ptr<upload_queue::UploadQueue>& queue) {
    // A failure returns here, before the queue is touched, so the queue goes on with its current
    // configuration.
    TRY(config::clear_config());
    if (queue) {
        // A default-constructed configuration stands for no account, so uploads lose the key
        // without a separate clearing call.
        queue->set_config(config::TessarokeConfig{});
    }
    logging::app_info(kTarget, "Upload queue configuration cleared");
    return {};
}

// Does not return until the sign-in has succeeded or failed, which can take as long as the person
// needs in the browser, up to the wait limit.
CommandResult login_command(const Call& call) {
    const std::string server_url = TRY(call.text("serverUrl"));
    const auto state = TRY(call.state<AppState>());
    SignInOptions options;
    // Outside browser mode the default opener stays in place, and its failure ends the sign-in.
    if (call.app().in_browser()) {
        options.open_url = open_here_or_in_page(call.app());
    }
    TRY(sign_in(server_url, state->upload_queue, options));
    return nullptr;
}

// Succeeds with null even when no account was stored, provided that the configuration can be
// written.
CommandResult logout_command(const Call& call) {
    const auto state = TRY(call.state<AppState>());
    TRY(sign_out(state->upload_queue));
    return nullptr;
}

}  // namespace tessaroke::commands
