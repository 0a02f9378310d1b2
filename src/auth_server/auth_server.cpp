#include "auth_server/auth_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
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

std::string http_reply(int status, const std::string& page) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, status == 200 ? "OK" : "Bad Request", kHtml, page.size(), page);
}

std::string refusal() { return http_reply(400, request_error_page()); }

// A state given must be ours (every copy of it, if repeated); none at all is taken, since the
// service may not send it back.
enum class StateCheck { Matches, Absent, Wrong };

StateCheck check_state(const httplib::Params& params, const std::string& state) {
    const auto [first, last] = params.equal_range("state");
    if (first == last) {
        return StateCheck::Absent;
    }
    for (auto it = first; it != last; ++it) {
        if (!common::same_secret(it->second, state)) {
            return StateCheck::Wrong;
        }
    }
    return StateCheck::Matches;
}

// The whole answer to one request head. Nothing but a GET of /callback is looked at further,
// and a wrong state is refused before the parameters are used or logged.
std::string answer(std::string_view head, const std::shared_ptr<SenderSlot>& slot, const std::string& state) {
    const std::string_view request_line = head.substr(0, head.find("\r\n"));
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || request_line.substr(0, sp1) != "GET") {
        return refusal();
    }
    const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto question = target.find('?');
    const std::string path = httplib::detail::decode_url(std::string(target.substr(0, question)), false);
    if (path != "/callback") {
        return refusal();
    }
    httplib::Params params;
    if (question != std::string_view::npos) {
        std::string query(target.substr(question + 1));
        httplib::detail::parse_query_text(query.substr(0, query.find('#')), params);
    }
    const StateCheck checked = check_state(params, state);
    if (checked == StateCheck::Wrong) {
        return refusal();
    }
    if (checked == StateCheck::Absent) {
        logging::app_info(kTarget, "Auth callback carries no state; accepted");
    }
    std::set<std::string_view> names;
    for (const auto& [name, value] : params) {
        names.insert(name);
    }
    logging::app_info(kTarget, "Received auth callback", {{"params_count", names.size()}});

    CallbackOutcome outcome = decide(params);
    std::string reply = http_reply(200, outcome ? success_page() : failure_page(outcome.error().display()));
    deliver_later(std::move(outcome), slot);
    return reply;
}

// SO_REUSEADDR alone, never SO_REUSEPORT, which would let another local program bind the same
// port beside us and receive some of the callbacks; a port whose old connections linger in
// TIME_WAIT can still be taken again.
common::UniqueFd bind_loopback(int family, std::uint16_t port) {
    common::UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) {
        return sock;
    }
    int yes = 1;
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(port);
        int only = 1;
        setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        size = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(port);
        size = sizeof *address;
    }
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0 || ::listen(sock.get(), 128) != 0) {
        return common::UniqueFd();
    }
    return sock;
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

// One thread serves every connection of both listeners, so a client that trickles or stalls
// costs a descriptor until its deadline, never the genuine callback's turn.
struct AuthServer::Loop {
    using Clock = std::chrono::steady_clock;

    struct Connection {
        common::UniqueFd fd;
        Clock::time_point deadline;
        std::string in;
        std::string out;
        std::size_t sent = 0;
        bool answered = false;  // the reply is out; what the client still sends is dropped
    };

    CallbackLimits limits;
    std::shared_ptr<SenderSlot> slot;
    std::string state;
    std::vector<common::UniqueFd> listeners;
    common::UniqueFd wake{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::atomic<bool> stopping{false};
    std::deque<Connection> connections;  // oldest first
    std::thread thread;

    void start() {
        thread = std::thread([this] { run(); });
    }

    void stop() {
        if (!thread.joinable()) {
            return;
        }
        stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
        thread.join();
    }

    void run() {
        std::vector<pollfd> fds;
        while (!stopping) {
            fds.clear();
            fds.push_back({wake.get(), POLLIN, 0});
            for (const auto& listener : listeners) {
                fds.push_back({listener.get(), POLLIN, 0});
            }
            for (const auto& connection : connections) {
                const bool writing = connection.sent < connection.out.size();
                fds.push_back({connection.fd.get(), static_cast<short>(writing ? POLLOUT : POLLIN), 0});
            }
            const int ready = ::poll(fds.data(), fds.size(), wait_ms());
            if (ready < 0 && errno != EINTR) {
                break;
            }
            const std::size_t first_connection = 1 + listeners.size();
            // Connections are served before new ones are taken, so the indexes still match.
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (fds[first_connection + i].revents != 0) {
                    serve(connections[i], fds[first_connection + i].revents);
                }
            }
            expire();
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                if ((fds[1 + i].revents & POLLIN) != 0) {
                    accept_all(listeners[i].get());
                }
            }
        }
        finish_answers();
        connections.clear();
    }

    int wait_ms() const {
        auto next = Clock::now() + std::chrono::seconds(1);
        for (const auto& connection : connections) {
            next = std::min(next, connection.deadline);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
    }

    void accept_all(int listener) {
        for (;;) {
            common::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                return;
            }
            if (connections.size() >= limits.max_connections) {
                connections.pop_front();
            }
            connections.push_back({std::move(fd), Clock::now() + limits.request_timeout, {}, {}, 0, false});
        }
    }

    void serve(Connection& connection, short events) {
        if ((events & (POLLERR | POLLNVAL)) != 0) {
            connection.fd = common::UniqueFd();
            return;
        }
        if ((events & (POLLIN | POLLHUP)) != 0) {
            receive(connection);
        }
        if (connection.fd && (events & POLLOUT) != 0) {
            send_out(connection);
        }
    }

    void receive(Connection& connection) {
        char buffer[8 * 1024];
        const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            connection.fd = common::UniqueFd();
            return;
        }
        if (got < 0 || connection.answered || !connection.out.empty()) {
            return;  // after the head nothing is kept: a body is never read
        }
        connection.in.append(buffer, static_cast<std::size_t>(got));
        const auto end = connection.in.find("\r\n\r\n");
        if (end == std::string::npos && connection.in.size() <= limits.max_head) {
            return;
        }
        connection.out = end == std::string::npos || end + 4 > limits.max_head
                             ? refusal()
                             : answer(std::string_view(connection.in).substr(0, end), slot, state);
        connection.in.clear();
        connection.in.shrink_to_fit();
        send_out(connection);
    }

    static void send_out(Connection& connection) {
        while (connection.sent < connection.out.size()) {
            const ssize_t put = ::send(connection.fd.get(), connection.out.data() + connection.sent,
                                       connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (put < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    connection.fd = common::UniqueFd();
                }
                return;
            }
            connection.sent += static_cast<std::size_t>(put);
        }
        if (!connection.answered) {
            // Half-close and drop what the client still sends until it closes or the deadline,
            // so the page is read rather than lost to a reset.
            connection.answered = true;
            ::shutdown(connection.fd.get(), SHUT_WR);
        }
    }

    void expire() {
        const auto now = Clock::now();
        std::erase_if(connections, [&](const Connection& connection) { return !connection.fd || connection.deadline <= now; });
    }

    // At shutdown, replies already decided still go out, for a short while.
    void finish_answers() {
        const auto give_up = Clock::now() + std::chrono::milliseconds(500);
        for (auto& connection : connections) {
            while (connection.fd && !connection.answered && !connection.out.empty() && Clock::now() < give_up) {
                send_out(connection);
                if (connection.fd && !connection.answered) {
                    pollfd fd{connection.fd.get(), POLLOUT, 0};
                    ::poll(&fd, 1, 50);
                }
            }
        }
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

std::expected<AuthServer::Started, AuthError> AuthServer::start(const CallbackLimits& limits) {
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
        std::vector<common::UniqueFd> listeners;
        listeners.push_back(bind_loopback(AF_INET, port));
        if (!listeners.back()) {
            continue;
        }
        if (ipv6) {
            // A browser may try localhost as ::1 first; nobody else may be answering there.
            listeners.push_back(bind_loopback(AF_INET6, port));
            if (!listeners.back()) {
                continue;
            }
        }
        const std::string address = fmt::format("127.0.0.1:{}", port);
        logging::app_info(kTarget, "Starting auth server", {{"address", address}});
        auto loop = std::make_unique<Loop>();
        if (!loop->wake) {
            return std::unexpected(AuthError::server_start_failed("could not create the wake-up descriptor"));
        }
        loop->limits = limits;
        loop->slot = slot;
        loop->state = server->state_;
        loop->listeners = std::move(listeners);
        try {
            loop->start();
        } catch (const std::system_error& e) {
            return std::unexpected(AuthError::server_start_failed(e.what()));
        }
        server->port_ = port;
        server->callback_url_ = fmt::format("http://localhost:{}/callback", port);
        server->loop_ = std::move(loop);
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
    if (loop_) {
        loop_->stop();
    }
}

void AuthServer::shutdown() {
    if (!loop_) {
        return;
    }
    loop_->stop();
    loop_.reset();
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
