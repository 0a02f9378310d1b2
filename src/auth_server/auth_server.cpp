#include "auth_server/auth_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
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
    int close_after_ms;  // 0: the page stays open
    std::string_view heading;
    std::string_view heading_style;
    std::string first_paragraph;  // already escaped
    bool closing_note;
    std::string more = {};  // markup after the paragraphs, already escaped
};

std::string render(const Page& page) {
    std::string paragraphs = fmt::format(R"(<p style="margin: 10px 0 0 0;">{}</p>)", page.first_paragraph);
    if (page.closing_note) {
        paragraphs += "\n        <p style=\"margin: 10px 0 0 0; font-size: 14px; color: #666;\">Closing in 3 seconds...</p>";
    }
    paragraphs += page.more;
    const std::string script = page.close_after_ms == 0 ? std::string() : fmt::format(R"(
    <script>
        {}
        document.addEventListener('DOMContentLoaded', function() {{
            setTimeout(function() {{
                window.close();
            }}, {});
        }});
    </script>)", page.comment, page.close_after_ms);
    return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
    <title>{}</title>{}
</head>
<body style="font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; text-align: center; padding: 20px; background: #f5f5f5;">
    <div style="background: white; padding: 20px; border-radius: 8px; max-width: 300px; margin: 0 auto; box-shadow: 0 2px 10px rgba(0,0,0,0.1);">
        <h1 style="{}">{}</h1>
        {}
    </div>
</body>
</html>
)",
                       page.title, script, page.heading_style, page.heading, paragraphs);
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

// Takes the sender out for good: whoever holds it is the one delivery, so a page can say
// whether its outcome is the one taken.
std::optional<std::promise<CallbackOutcome>> take_sender(SenderSlot& slot) {
    std::lock_guard lock(slot.mutex);
    auto sender = std::move(slot.sender);
    slot.sender.reset();
    return sender;
}

void deliver_later(CallbackOutcome outcome, std::optional<std::promise<CallbackOutcome>> sender) {
    if (!sender) {
        return;  // an earlier delivery won
    }
    // Shared, as a task must be copyable.
    auto promise = std::make_shared<std::promise<CallbackOutcome>>(std::move(*sender));
    shell::spawn([outcome = std::move(outcome), promise = std::move(promise)]() mutable {
        // The page goes out before the waiting command can stop the server.
        std::this_thread::sleep_for(kDeliveryDelay);
        promise->set_value(std::move(outcome));
    });
}

// Every attempt waiting, so that quitting can end them at once.
std::mutex g_waiting_mutex;
std::vector<std::weak_ptr<SenderSlot>> g_waiting;

void register_waiting(const std::shared_ptr<SenderSlot>& slot) {
    std::lock_guard lock(g_waiting_mutex);
    std::erase_if(g_waiting, [](const auto& entry) { return entry.expired(); });
    g_waiting.push_back(slot);
}

std::string http_reply(int status, const std::string& page) {
    // Never framed by another page (whose clicks could land on the confirmation) nor kept.
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Frame-Options: DENY\r\n"
                       "Content-Security-Policy: frame-ancestors 'none'\r\nCache-Control: no-store\r\n"
                       "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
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

// The request's target and its decoded query, when it is a GET; nothing otherwise. The service
// sends the browser back with a plain navigation, which is always a GET; any other method can
// only come from a page or program posting to this server, so it is never read.
struct Request {
    std::string path;
    httplib::Params params;
    std::string host;  // the Host header as sent; empty when there is none
};

std::optional<Request> read_request(std::string_view head) {
    const std::string_view request_line = head.substr(0, head.find("\r\n"));
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || request_line.substr(0, sp1) != "GET") {
        return std::nullopt;
    }
    const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto question = target.find('?');
    Request request;
    request.path = httplib::detail::decode_url(std::string(target.substr(0, question)), false);
    if (question != std::string_view::npos) {
        std::string query(target.substr(question + 1));
        httplib::detail::parse_query_text(query.substr(0, query.find('#')), request.params);
    }
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        constexpr std::string_view kHost = "host:";
        if (line.size() >= kHost.size() && ::strncasecmp(line.data(), kHost.data(), kHost.size()) == 0) {
            const std::string_view value = line.substr(kHost.size());
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t");
            request.host = first == std::string_view::npos ? "" : std::string(value.substr(first, last - first + 1));
            break;
        }
    }
    return request;
}

// Pages that hold or take a one-time value are served only under this server's own names, so
// a page of another site that had its name point here cannot read or use them.
bool addressed_here(const Request& request, std::uint16_t port) {
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
        if (request.host == fmt::format("{}:{}", name, port)) {
            return true;
        }
    }
    return false;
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

    // The account of a callback without state, looked up off the loop; the loop is woken when
    // it is known.
    struct Lookup {
        AuthCallbackData data;
        std::mutex mutex;
        std::optional<std::expected<std::string, std::string>> account;
    };

    struct Connection {
        common::UniqueFd fd;
        Clock::time_point deadline;
        std::string in;
        std::string out;
        std::size_t sent = 0;
        bool answered = false;  // the reply is out; what the client still sends is dropped
        std::shared_ptr<Lookup> lookup = {};  // the page waits for it
    };

    CallbackLimits limits;
    std::shared_ptr<SenderSlot> slot;
    std::string state;
    std::uint16_t port = 0;
    AccountLookup lookup;
    std::vector<common::UniqueFd> listeners;
    // Shared with lookups still running, so the descriptor they write to outlives the loop.
    std::shared_ptr<common::UniqueFd> wake = std::make_shared<common::UniqueFd>(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // The callbacks waiting for the person's confirmation, by their one-time value; they end
    // with the server.
    std::map<std::string, AuthCallbackData> confirmations;
    // Callbacks without state taken so far (each a confirmation and, maybe, an account look-up).
    std::size_t unconfirmed_taken = 0;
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
        [[maybe_unused]] const auto written = ::write(wake->get(), &one, sizeof one);
        thread.join();
    }

    void run() {
        std::vector<pollfd> fds;
        while (!stopping) {
            fds.clear();
            fds.push_back({wake->get(), POLLIN, 0});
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
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read(wake->get(), &count, sizeof count);
            }
            const std::size_t first_connection = 1 + listeners.size();
            // Connections are served before new ones are taken, so the indexes still match.
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (fds[first_connection + i].revents != 0) {
                    serve(connections[i], fds[first_connection + i].revents);
                }
            }
            for (auto& connection : connections) {
                answer_looked_up(connection);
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
        if (got < 0 || connection.answered || !connection.out.empty() || connection.lookup) {
            return;  // after the head nothing is kept: a body is never read
        }
        connection.in.append(buffer, static_cast<std::size_t>(got));
        const auto end = connection.in.find("\r\n\r\n");
        if (end == std::string::npos && connection.in.size() <= limits.max_head) {
            return;
        }
        const std::string head = connection.in.substr(0, end == std::string::npos ? 0 : end);
        connection.in.clear();
        connection.in.shrink_to_fit();
        connection.out = end == std::string::npos || end + 4 > limits.max_head ? refusal() : answer(head, connection);
        if (!connection.out.empty()) {
            send_out(connection);
        }
    }

    // The whole answer to one request head, or nothing while the account of a callback without
    // state is looked up. Nothing but a GET is looked at further, and a wrong state is refused
    // before the parameters are used or logged.
    std::string answer(std::string_view head, Connection& connection) {
        auto request = read_request(head);
        if (!request) {
            return refusal();
        }
        if (request->path == "/confirm" || request->path == "/cancel") {
            return settle(*request);
        }
        if (request->path != "/callback") {
            return refusal();
        }
        const httplib::Params& params = request->params;
        const StateCheck checked = check_state(params, state);
        if (checked == StateCheck::Wrong) {
            return refusal();
        }
        std::set<std::string_view> names;
        for (const auto& [name, value] : params) {
            names.insert(name);
        }
        logging::app_info(kTarget, "Received auth callback", {{"params_count", names.size()}});

        CallbackOutcome outcome = decide(params);
        if (checked == StateCheck::Absent) {
            // Any page or program could have sent it, even as an image's address: it never ends
            // the attempt by itself, and one with a key is taken only once the person confirms it.
            if (!addressed_here(*request, port)) {
                return refusal();
            }
            if (!outcome) {
                logging::app_info(kTarget, "Auth callback without state carries no account; still waiting");
                return http_reply(200, failure_page(outcome.error().display()));
            }
            logging::app_info(kTarget, "Auth callback carries no state; asking for confirmation");
            if (unconfirmed_taken >= limits.max_unconfirmed) {
                // A flood of them would otherwise keep pages, tasks and account look-ups busy.
                return refusal();
            }
            ++unconfirmed_taken;
            return confirm_later(std::move(*outcome), connection);
        }
        std::string reply = http_reply(200, outcome ? success_page() : failure_page(outcome.error().display()));
        deliver_later(std::move(outcome), take_sender(*slot));
        return reply;
    }

    // The person's answer on the confirmation page; its one-time value works once.
    std::string settle(const Request& request) {
        const auto token = first_param(request.params, "token");
        if (!addressed_here(request, port) || !token) {
            return refusal();
        }
        auto found = std::find_if(confirmations.begin(), confirmations.end(),
                                  [&](const auto& entry) { return common::same_secret(*token, entry.first); });
        if (found == confirmations.end()) {
            return refusal();
        }
        AuthCallbackData data = std::move(found->second);
        confirmations.erase(found);
        auto sender = take_sender(*slot);
        if (!sender) {
            return http_reply(200, failure_page(AuthError::authentication_failed(
                                                    "This sign-in has already ended").display()));
        }
        if (request.path == "/cancel") {
            CallbackOutcome cancelled = std::unexpected(AuthError::authentication_failed("Sign-in cancelled"));
            std::string reply = http_reply(200, failure_page(cancelled.error().display()));
            deliver_later(std::move(cancelled), std::move(sender));
            return reply;
        }
        deliver_later(std::move(data), std::move(sender));
        return http_reply(200, success_page());
    }

    std::string confirm_later(AuthCallbackData data, Connection& connection) {
        if (!lookup) {
            return confirmation(data, "");
        }
        auto pending = std::make_shared<Lookup>();
        pending->data = std::move(data);
        connection.lookup = pending;
        connection.deadline = Clock::now() + std::max(limits.request_timeout, limits.lookup_timeout);
        shell::spawn([pending, find = lookup, wake = wake] {
            auto account = find(pending->data.key);
            {
                std::lock_guard lock(pending->mutex);
                pending->account = std::move(account);
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake->get(), &one, sizeof one);
        });
        return {};
    }

    // The page of a callback whose account is now known; nothing else is delivered for it
    // until the person confirms.
    void answer_looked_up(Connection& connection) {
        if (!connection.lookup || !connection.fd) {
            return;
        }
        std::optional<std::expected<std::string, std::string>> account;
        {
            std::lock_guard lock(connection.lookup->mutex);
            account = std::move(connection.lookup->account);
        }
        if (!account) {
            return;
        }
        const std::shared_ptr<Lookup> done = std::move(connection.lookup);
        connection.out = *account
                             ? confirmation(done->data, **account)
                             : http_reply(200, failure_page(AuthError::authentication_failed(
                                                                fmt::format("Failed to verify credentials: {}",
                                                                            account->error()))
                                                                .display()));
        send_out(connection);
    }

    std::string confirmation(AuthCallbackData data, const std::string& account) {
        std::string token = common::random_hex_token();
        if (token.empty()) {
            return refusal();
        }
        std::string page = confirm_page(account, data.tenant_name, token);
        confirmations.emplace(std::move(token), std::move(data));
        return http_reply(200, page);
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

std::expected<AuthServer::Started, AuthError> AuthServer::start(const CallbackLimits& limits, AccountLookup lookup) {
    std::unique_ptr<AuthServer> server(new AuthServer);
    server->state_ = common::random_hex_token();
    if (server->state_.empty()) {
        return std::unexpected(AuthError::server_start_failed("could not draw a random state"));
    }
    auto slot = std::make_shared<SenderSlot>();
    std::promise<CallbackOutcome> sender;
    CallbackReceiver receiver = sender.get_future();
    slot->sender.emplace(std::move(sender));
    register_waiting(slot);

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
        if (!*loop->wake) {
            return std::unexpected(AuthError::server_start_failed("could not create the wake-up descriptor"));
        }
        loop->limits = limits;
        loop->slot = slot;
        loop->state = server->state_;
        loop->port = port;
        loop->lookup = lookup;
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

void AuthServer::stop_waiting_attempts() {
    std::vector<std::shared_ptr<SenderSlot>> slots;
    {
        std::lock_guard lock(g_waiting_mutex);
        for (const auto& entry : g_waiting) {
            if (auto slot = entry.lock()) {
                slots.push_back(std::move(slot));
            }
        }
        g_waiting.clear();
    }
    for (const auto& slot : slots) {
        if (auto sender = take_sender(*slot)) {
            sender->set_value(std::unexpected(AuthError::authentication_failed("The app is quitting")));
        }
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

std::string confirm_page(const std::string& account, const std::string& tenant, const std::string& token) {
    const std::string who = account.empty() ? std::string("this account") : escape_html(account);
    const std::string value = escape_html(token);
    constexpr std::string_view kButton =
        "padding: 8px 16px; border-radius: 6px; border: 1px solid #d1d5db; font-size: 14px; cursor: pointer;";
    std::string more = fmt::format(R"(
        <p style="margin: 10px 0 0 0;"><strong>{}</strong><br>Tenant: {}</p>
        <form method="get" action="/confirm" style="margin: 16px 0 0 0;">
            <input type="hidden" name="token" value="{}">
            <button type="submit" style="{} background: #2563eb; border-color: #2563eb; color: white;">Sign in as {}</button>
        </form>
        <form method="get" action="/cancel" style="margin: 8px 0 0 0;">
            <input type="hidden" name="token" value="{}">
            <button type="submit" style="{} background: white; color: #111827;">Cancel</button>
        </form>)",
                                   who, escape_html(tenant), value, kButton, who, value, kButton);
    return render({.title = "Confirm Sign-in",
                   .comment = "",
                   .close_after_ms = 0,
                   .heading = "Confirm sign-in",
                   .heading_style = "color: #111827; margin: 0;",
                   .first_paragraph = "This sign-in did not come with the check that ties it to this app. Sign in "
                                      "only if you started it and this is your account.",
                   .closing_note = false,
                   .more = std::move(more)});
}

}  // namespace tessaroke::auth_server
