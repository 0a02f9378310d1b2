#pragma once
// The one-shot loopback server that receives the result of a browser sign-in on /callback and
// hands it to the waiting sign-in command.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaroke::auth_server {

// The data of a successful callback. `key` is the account API key: never logged or shown.
struct AuthCallbackData {
    std::string key;
    std::string tenant_id;
    std::string tenant_name;

    bool operator==(const AuthCallbackData&) const = default;
};

class AuthError {
public:
    enum class Kind { ServerStartFailed, Timeout, AuthenticationFailed, NoAvailablePort };

    static AuthError server_start_failed(std::string reason) { return {Kind::ServerStartFailed, std::move(reason)}; }
    static AuthError timeout() { return {Kind::Timeout, {}}; }
    static AuthError authentication_failed(std::string reason) {
        return {Kind::AuthenticationFailed, std::move(reason)};
    }
    static AuthError no_available_port() { return {Kind::NoAvailablePort, {}}; }

    Kind kind() const { return kind_; }
    // The payload of ServerStartFailed and AuthenticationFailed; empty for the others.
    const std::string& reason() const { return reason_; }
    // "Failed to start auth server: …", "Authentication timed out", "Authentication failed: …",
    // "Unable to find available port".
    std::string display() const;

    bool operator==(const AuthError&) const = default;

private:
    AuthError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::string reason_;
};

using CallbackOutcome = std::expected<AuthCallbackData, AuthError>;
// The receiving end of the one-shot callback channel.
using CallbackReceiver = std::future<CallbackOutcome>;

inline constexpr std::uint16_t kFirstPort = 8765;
inline constexpr std::uint16_t kLastPort = 8770;

// What one client may take of the server: only a GET head is read, never a body, and each
// connection has one deadline for the whole request and its reply.
struct CallbackLimits {
    std::size_t max_head = 32 * 1024;
    std::chrono::milliseconds request_timeout{10'000};
    std::size_t max_connections = 64;  // past this, the oldest connection is dropped for the new one
    // How long a callback's page may wait for the account lookup before the connection is dropped.
    std::chrono::milliseconds lookup_timeout{30'000};
    // Callbacks without state that one attempt takes up (each a confirmation page and an account
    // look-up); later ones are refused at once.
    std::size_t max_unconfirmed = 4;
};

// Who an API key signs in as, in words for the person ("Ada Lovelace (ada)"), or why that
// could not be learnt.
using AccountLookup = std::function<std::expected<std::string, std::string>(const std::string& key)>;

class AuthServer {
public:
    struct Started;

    // Holds the first of 8765..8770 that binds on 127.0.0.1 and, where the machine has IPv6
    // loopback, on [::1] too, and serves /callback there until shutdown. A callback with this
    // attempt's state is taken at once. One without state could come from any page or program:
    // with a key, its page names the account (through `lookup`) and asks the person to confirm
    // it, and only that confirmation delivers it; without one (an error, or nothing), it leaves
    // the attempt waiting.
    static std::expected<Started, AuthError> start(const CallbackLimits& limits = {}, AccountLookup lookup = {});

    // Waits for the first delivered callback; `Timeout` when the limit passes first,
    // `AuthenticationFailed` "Server closed unexpectedly" when the channel closes without one.
    static CallbackOutcome wait_for_callback_with_timeout(CallbackReceiver& receiver, std::chrono::milliseconds limit);

    // Ends every attempt still waiting, with `AuthenticationFailed` "The app is quitting", so a
    // sign-in never holds up the app's stop.
    static void stop_waiting_attempts();

    ~AuthServer();
    AuthServer(const AuthServer&) = delete;
    AuthServer& operator=(const AuthServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://localhost:{port}/callback"
    const std::string& callback_url() const { return callback_url_; }
    // This attempt's random state: 64 hex digits sent to the service. A callback that carries a
    // state must carry this one; one without any is taken only once the person confirms it, since
    // the service may not echo it.
    const std::string& state() const { return state_; }

    // Stops accepting, answers what is in progress, frees the port, then pauses 100 ms.
    // Later calls do nothing.
    void shutdown();

private:
    struct Loop;
    AuthServer() = default;

    std::uint16_t port_ = 0;
    std::string callback_url_;
    std::string state_;
    std::unique_ptr<Loop> loop_;
};

struct AuthServer::Started {
    std::unique_ptr<AuthServer> server;
    CallbackReceiver receiver;
};

// The pages, exposed for the route and its tests. The failure page escapes `message`.
std::string success_page();
std::string failure_page(const std::string& message);
std::string request_error_page();
// Asks the person to confirm signing in as `account` (may be empty: not known) of `tenant`;
// `token` is the one-time value the two buttons carry. Every value is escaped.
std::string confirm_page(const std::string& account, const std::string& tenant, const std::string& token);

}  // namespace tessaroke::auth_server
