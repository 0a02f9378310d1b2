#include "auth_server/auth_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "common/fd.h"
#include "common/secret.h"
#include "logging/logging.h"
#include "shell/runtime.h"

namespace tessaroke::auth_server {
namespace {

constexpr std::string_view kTarget = "tessaroke::auth_server";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr std::chrono::milliseconds kDeliveryDelay{500};
constexpr std::chrono::milliseconds kShutdownPause{100};
constexpr std::chrono::seconds kListenStartLimit{10};

// The sending end of the callback channel; the first delivery takes it out for good.
struct SenderSlot {
    std::mutex mutex;
    std::optional<std::promise<CallbackOutcome>> sender;
};

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

struct Page {
    std::string_view title;
    std::string_view comment;
    int close_after_ms;
    std::string_view heading;
    std::string_view heading_style;
    std::string first_paragraph;  // already escaped
    bool closing_note;
};

std::string render(const Page& page) {
    std::string paragraphs = fmt::format(R"(<p style="margin: 10px 0 0 0;">{}</p>)", page.first_paragraph);
    if (page.closing_note) {
        paragraphs += "\n        <p style=\"margin: 10px 0 0 0; font-size: 14px; color: #666;\">Closing in 3 seconds...</p>";
    }
    return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
    <title>{}</title>
    <script>
        {}
        document.addEventListener('DOMContentLoaded', function() {{
            setTimeout(function() {{
                window.close();
            }}, {});
        }});
    </script>
</head>
<body style="font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; text-align: center; padding: 20px; background: #f5f5f5;">
    <div style="background: white; padding: 20px; border-radius: 8px; max-width: 300px; margin: 0 auto; box-shadow: 0 2px 10px rgba(0,0,0,0.1);">
        <h1 style="{}">{}</h1>
        {}
    </div>
</body>
</html>
)",
                       page.title, page.comment, page.close_after_ms, page.heading_style, page.heading, paragraphs);
}

std::optional<std::string> first_param(const httplib::Params& params, const std::string& name) {
    const auto found = params.find(name);
    return found == params.end() ? std::nullopt : std::optional<std::string>(found->second);
}

void reject(httplib::Response& res) {
    res.status = 400;
    res.set_content(request_error_page(), kHtml);
}

CallbackOutcome decide(const httplib::Params& params) {
    if (auto error = first_param(params, "error")) {
        return std::unexpected(AuthError::authentication_failed(std::move(*error)));
    }
    auto key = first_param(params, "key");
    auto tenant_id = first_param(params, "tenant_id");
    auto tenant_name = first_param(params, "tenant_name");
    if (!key || !tenant_id || !tenant_name) {
        return std::unexpected(AuthError::authentication_failed("Missing required parameters"));
    }
    return AuthCallbackData{std::move(*key), std::move(*tenant_id), std::move(*tenant_name)};
}

void deliver_later(CallbackOutcome outcome, std::shared_ptr<SenderSlot> slot) {
    shell::spawn([outcome = std::move(outcome), slot = std::move(slot)]() mutable {
        // The page goes out before the waiting command can stop the server.
        std::this_thread::sleep_for(kDeliveryDelay);
        std::lock_guard lock(slot->mutex);
        if (slot->sender) {
            slot->sender->set_value(std::move(outcome));
            slot->sender.reset();
        }
    });
}

void handle_callback(const httplib::Request& req, httplib::Response& res, const std::shared_ptr<SenderSlot>& slot,
                     const std::string& state) {
    if (req.path != "/callback") {
        reject(res);
        return;
    }
    // Checked before anything else, and not logged: a forged callback leaves no trace and no outcome.
    const auto given_state = first_param(req.params, "state");
    if (!given_state || !common::same_secret(*given_state, state)) {
        reject(res);
        return;
    }
    std::set<std::string_view> names;
    for (const auto& [name, value] : req.params) {
        names.insert(name);
    }
    logging::app_info(kTarget, "Received auth callback", {{"params_count", names.size()}});

    CallbackOutcome outcome = decide(req.params);
    res.status = 200;
    res.set_content(outcome ? success_page() : failure_page(outcome.error().display()), kHtml);
    deliver_later(std::move(outcome), slot);
}

// The library's default adds SO_REUSEPORT, which would let another local program bind the same
// port beside us and receive some of the callbacks. SO_REUSEADDR alone still lets a port whose
// old connections linger in TIME_WAIT be taken again.
void exclusive_socket_options(int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool has_ipv6_loopback() {
    common::UniqueFd sock(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = 0;
    return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

struct AuthServer::Listener {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> ended{false};

    Listener(const std::shared_ptr<SenderSlot>& slot, const std::string& state) {
        server.set_socket_options(exclusive_socket_options);
        const auto route = [slot, state](const httplib::Request& req, httplib::Response& res) {
            handle_callback(req, res, slot, state);
        };
        server.Get(".*", route);
        server.Post(".*", route);
        server.Put(".*", route);
        server.Patch(".*", route);
        server.Delete(".*", route);
        server.Options(".*", route);
        // Whatever the library refuses by itself gets the request-error page too.
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) { reject(res); });
    }

    // Runs the bound server on its own thread; false when it did not begin listening.
    bool run() {
        thread = std::thread([this] {
            server.listen_after_bind();
            ended = true;
        });
        const auto give_up = std::chrono::steady_clock::now() + kListenStartLimit;
        while (!server.is_running() && !ended) {
            if (std::chrono::steady_clock::now() > give_up) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return server.is_running();
    }

    // A bound server's socket is closed only by stopping a running loop, so even a listener
    // that is given up on is run first.
    void stop() {
        if (!thread.joinable()) {
            return;
        }
        while (!ended && !server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server.stop();
        thread.join();
    }
};

std::string AuthError::display() const {
    switch (kind_) {
    case Kind::ServerStartFailed: return fmt::format("Failed to start auth server: {}", reason_);
    case Kind::Timeout: return "Authentication timed out";
    case Kind::AuthenticationFailed: return fmt::format("Authentication failed: {}", reason_);
    case Kind::NoAvailablePort: return "Unable to find available port";
    }
    return "Authentication error";
}

std::expected<AuthServer::Started, AuthError> AuthServer::start() {
    std::unique_ptr<AuthServer> server(new AuthServer);
    server->state_ = common::random_hex_token();
    if (server->state_.empty()) {
        return std::unexpected(AuthError::server_start_failed("could not draw a random state"));
    }
    auto slot = std::make_shared<SenderSlot>();
    std::promise<CallbackOutcome> sender;
    CallbackReceiver receiver = sender.get_future();
    slot->sender.emplace(std::move(sender));

    const bool ipv6 = has_ipv6_loopback();
    for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port) {
        // The port bound here is the port served: no probe that another program could race.
        auto v4 = std::make_unique<Listener>(slot, server->state_);
        if (!v4->server.bind_to_port("127.0.0.1", port)) {
            continue;
        }
        std::vector<std::unique_ptr<Listener>> listeners;
        listeners.push_back(std::move(v4));
        if (ipv6) {
            // A browser may try localhost as ::1 first; nobody else may be answering there.
            auto v6 = std::make_unique<Listener>(slot, server->state_);
            if (!v6->server.bind_to_port("::1", port)) {
                listeners.front()->run();
                listeners.front()->stop();
                continue;
            }
            listeners.push_back(std::move(v6));
        }
        const std::string address = fmt::format("127.0.0.1:{}", port);
        logging::app_info(kTarget, "Starting auth server", {{"address", address}});
        server->port_ = port;
        server->callback_url_ = fmt::format("http://localhost:{}/callback", port);
        server->listeners_ = std::move(listeners);
        for (auto& listener : server->listeners_) {
            if (!listener->run()) {
                server->shutdown();
                return std::unexpected(AuthError::server_start_failed(
                    fmt::format("the server on port {} did not begin listening", port)));
            }
        }
        logging::app_info(kTarget, "Auth server started successfully", {{"address", address}});
        return Started{std::move(server), std::move(receiver)};
    }
    return std::unexpected(AuthError::no_available_port());
}

CallbackOutcome AuthServer::wait_for_callback_with_timeout(CallbackReceiver& receiver,
                                                           std::chrono::milliseconds limit) {
    if (!receiver.valid()) {
        return std::unexpected(AuthError::authentication_failed("Server closed unexpectedly"));
    }
    if (receiver.wait_for(limit) != std::future_status::ready) {
        return std::unexpected(AuthError::timeout());
    }
    try {
        return receiver.get();
    } catch (const std::future_error&) {
        return std::unexpected(AuthError::authentication_failed("Server closed unexpectedly"));
    }
}

AuthServer::~AuthServer() {
    for (auto& listener : listeners_) {
        listener->stop();
    }
}

void AuthServer::shutdown() {
    if (listeners_.empty()) {
        return;
    }
    for (auto& listener : listeners_) {
        listener->stop();
    }
    listeners_.clear();
    std::this_thread::sleep_for(kShutdownPause);
}

std::string success_page() {
    return render({.title = "Authentication Successful",
                   .comment = "// Show brief success message then close window",
                   .close_after_ms = 1000,
                   .heading = "✓ Success",
                   .heading_style = "color: #22c55e; margin: 0;",
                   .first_paragraph = "Authentication successful! Closing...",
                   .closing_note = false});
}

std::string failure_page(const std::string& message) {
    return render({.title = "Authentication Failed",
                   .comment = "// Show error message then close window",
                   .close_after_ms = 3000,
                   .heading = "✗ Failed",
                   .heading_style = "color: #ef4444; margin: 0;",
                   .first_paragraph = escape_html(message),
                   .closing_note = true});
}

std::string request_error_page() {
    return render({.title = "Authentication Error",
                   .comment = "// Show error message then close window",
                   .close_after_ms = 3000,
                   .heading = "✗ Request Error",
                   .heading_style = "color: #ef4444; margin: 0;",
                   .first_paragraph = "Authentication request error",
                   .closing_note = true});
}

}  // namespace tessaroke::auth_server
