#include "shell/browser_server.h"

// One thread owns every socket: it accepts, reads each request head and body against a
// deadline, writes replies and holds the event streams. Command bodies run on the task
// runtime, at most `max_commands` at once, and hand their replies back through a queue.
// A slow or idle client therefore costs a descriptor and a few bytes, never a thread.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include "common/fd.h"
#include "common/files.h"
#include "common/secret.h"
#include "shell/runtime.h"

namespace tessaroke::shell {
namespace {

using Clock = std::chrono::steady_clock;

// A stalled page loses its oldest events, not our memory.
constexpr std::size_t kMaxQueuedEvents = 10000;
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
constexpr std::size_t kStreamBacklog = 256 * 1024;  // unsent stream bytes before frames stay queued
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kLinger = std::chrono::seconds(2);  // draining a refused body so the reply is not reset
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;

using common::UniqueFd;

// A reply sent as it is made: the maker's thread adds pieces, the server's thread sends them.
struct ReplyPieces {
    std::mutex mutex;
    std::deque<std::string> pieces;
    bool ended = false;
    bool failed = false;
    bool cancelled = false;  // nobody is left to send them to

    void add(std::string piece) {
        std::lock_guard lock(mutex);
        if (!cancelled) {
            pieces.push_back(std::move(piece));
        }
    }
    void end(bool ok) {
        std::lock_guard lock(mutex);
        ended = true;
        failed = !ok;
    }
    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        pieces.clear();
    }
};

// Wakes the server thread from any thread; outlives the server for late replies and events.
struct Mailbox {
    UniqueFd fd{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::mutex mutex;
    struct Reply {
        std::uint64_t connection;
        bool from_page;
        int status;
        std::string body;
        std::shared_ptr<ReplyPieces> pieces;  // a reply that comes in pieces instead of `body`
    };
    std::deque<Reply> replies;
    std::atomic<bool> open{true};

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(fd.get(), &one, sizeof one);
    }
    void post(std::uint64_t connection, bool from_page, int status, std::string body,
              std::shared_ptr<ReplyPieces> pieces = nullptr) {
        {
            std::lock_guard lock(mutex);
            if (!open) {
                return;
            }
            replies.push_back({connection, from_page, status, std::move(body), std::move(pieces)});
        }
        wake();
    }
};

// Sends a file's text as the reply while it is read, so a large one is never held whole: its
// pieces go out as they are made. A file that cannot be read before the first piece gets the
// error reply; one that fails later ends the reply unfinished, so the client sees it failed.
void send_file_text(const std::shared_ptr<Mailbox>& mailbox, std::uint64_t id, bool page,
                    const std::filesystem::path& path) {
    std::shared_ptr<ReplyPieces> pieces;
    const auto written = write_file_text(path, [&](std::string piece) {
        if (!pieces) {
            pieces = std::make_shared<ReplyPieces>();
            mailbox->post(id, page, 200, {}, pieces);
        }
        pieces->add(std::move(piece));
        mailbox->wake();
    });
    if (!pieces) {
        mailbox->post(id, page, 400, reply_text(Json(written ? std::string("no reply") : written.error())));
        return;
    }
    pieces->end(written.has_value());
    mailbox->wake();
}

struct StreamQueue {
    std::mutex mutex;
    std::deque<std::string> frames;
    std::size_t bytes = 0;

    void push(const std::string& frame) {
        frames.push_back(frame);
        bytes += frame.size();
        while (frames.size() > 1 && (frames.size() > kMaxQueuedEvents || bytes > kMaxQueuedBytes)) {
            bytes -= frames.front().size();
            frames.pop_front();
        }
    }
    std::string pop() {
        std::string frame = std::move(frames.front());
        frames.pop_front();
        bytes -= frame.size();
        return frame;
    }
};

class EventHub {
public:
    explicit EventHub(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) {}

    std::shared_ptr<StreamQueue> add() {
        auto queue = std::make_shared<StreamQueue>();
        std::lock_guard lock(mutex_);
        queues_.push_back(queue);
        return queue;
    }

    void remove(const std::shared_ptr<StreamQueue>& queue) {
        std::lock_guard lock(mutex_);
        std::erase(queues_, queue);
    }

    void publish(const std::string& event, const std::string& payload_json) {
        const std::string frame = fmt::format("event: {}\ndata: {}\n\n", event, payload_json);
        std::vector<std::shared_ptr<StreamQueue>> targets;
        {
            std::lock_guard lock(mutex_);
            targets = queues_;
        }
        if (targets.empty()) {
            return;
        }
        for (const auto& queue : targets) {
            std::lock_guard lock(queue->mutex);
            queue->push(frame);
        }
        mailbox_->wake();
    }

private:
    std::shared_ptr<Mailbox> mailbox_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<StreamQueue>> queues_;
};

class BrowserWindow final : public Window {
public:
    BrowserWindow(std::string label, std::shared_ptr<EventHub> hub) : label_(std::move(label)), hub_(std::move(hub)) {}

    const std::string& label() const override { return label_; }
    void deliver(const std::string& event, const std::string& payload_json) override { hub_->publish(event, payload_json); }
    void set_theme(const std::optional<std::string>& theme) override {
        std::lock_guard lock(mutex_);
        theme_ = theme;
    }
    std::string theme() const override {
        std::lock_guard lock(mutex_);
        return theme_.value_or("light");
    }

private:
    std::string label_;
    std::shared_ptr<EventHub> hub_;
    mutable std::mutex mutex_;
    std::optional<std::string> theme_;
};

std::string json_text(const Json& body) { return reply_text(body); }

const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

struct Head {
    std::string method;
    std::string target;
    bool http10 = false;
    std::multimap<std::string, std::string> headers;  // names in lower case

    // A header given more than once cannot be trusted for a check, so it reads as absent-but-bad.
    std::optional<std::string> single(const std::string& name, bool& repeated) const {
        const auto [first, last] = headers.equal_range(name);
        if (first == last) {
            return std::nullopt;
        }
        if (std::next(first) != last) {
            repeated = true;
        }
        return first->second;
    }
};

// Parses "METHOD TARGET HTTP/1.x" and the header lines; an error text for anything malformed.
Result<Head> parse_head(std::string_view text) {
    Head head;
    auto line_end = text.find("\r\n");
    const std::string_view request_line = text.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        return fail("malformed request line");
    }
    head.method = std::string(request_line.substr(0, sp1));
    head.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = request_line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return fail("unsupported HTTP version");
    }
    head.http10 = version == "HTTP/1.0";
    if (head.target.empty() || head.target.front() != '/') {
        return fail("malformed request target");
    }
    while (line_end != std::string_view::npos) {
        const auto start = line_end + 2;
        line_end = text.find("\r\n", start);
        const std::string_view line = text.substr(start, line_end - start);
        if (line.empty()) {
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return fail("malformed header line");
        }
        head.headers.emplace(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return head;
}

std::optional<std::size_t> parse_length(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string query_value(std::string_view target, const std::string& name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return {};
    }
    std::string query(target.substr(question + 1));
    query = query.substr(0, query.find('#'));
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

enum class Phase {
    Head,     // reading the request head
    Body,     // reading a command body
    Command,  // waiting for a command slot or its reply; nothing is read
    Reply,    // writing a reply
    Stream,   // an event stream: frames are written as they come
    Linger,   // reply sent, the client's remaining bytes are read and dropped until it closes
};

struct Connection {
    UniqueFd fd;
    Phase phase = Phase::Head;
    Clock::time_point deadline;  // of the current phase; none while a command runs or a stream is idle
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool close_after = false;
    bool http10 = false;  // no chunked replies: a streamed one ends with the connection
    std::shared_ptr<ReplyPieces> pieces;  // of the reply being sent, when it comes in pieces
    std::size_t body_length = 0;
    std::string command;
    bool bytes_payload = false;
    bool from_page = false;  // the request came with the page's own Origin
    bool token_shown = false;  // a request on it presented the token: one of the page's own
    std::uint32_t mask = 0;  // what epoll watches for
    std::shared_ptr<StreamQueue> stream;
    Clock::time_point last_frame;
    Clock::time_point progress;  // a reply's last written bytes, or the start of the linger
};

}  // namespace

struct BrowserServer::Impl {
    AppHandle app;
    BrowserLimits limits;
    std::string token;
    std::uint16_t port = 0;
    std::string host;  // "127.0.0.1:PORT": the only Host (and origin) that is served
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>(mailbox);
    UniqueFd listener;
    UniqueFd epoll;
    std::atomic<bool> stopping{false};
    std::thread thread;

    std::unordered_map<std::uint64_t, Connection> connections;
    std::uint64_t next_id = 2;
    bool accepting = true;
    std::size_t commands_running = 0;
    std::size_t others_running = 0;  // of those, commands not sent by the page
    std::deque<std::uint64_t> commands_waiting;  // in arrival order, the page's and the others
    std::vector<std::uint64_t> resume;  // connections with a pipelined request already read

    explicit Impl(AppHandle handle) : app(std::move(handle)) {}

    // ---- set-up ----

    Result<void> listen_on(std::uint16_t wanted) {
        listener = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
        if (listener.get() < 0 || epoll.get() < 0 || mailbox->fd.get() < 0) {
            return fail("Browser mode: cannot create sockets");
        }
        const int yes = 1;
        setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), SOMAXCONN) != 0) {
            return fail(fmt::format("Browser mode: cannot listen on 127.0.0.1:{}", wanted));
        }
        socklen_t size = sizeof address;
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        host = fmt::format("127.0.0.1:{}", port);
        watch(listener.get(), kListenerId, EPOLLIN, EPOLL_CTL_ADD);
        watch(mailbox->fd.get(), kWakeId, EPOLLIN, EPOLL_CTL_ADD);
        return {};
    }

    void watch(int fd, std::uint64_t id, std::uint32_t events, int op) const {
        epoll_event event{};
        event.events = events;
        event.data.u64 = id;
        epoll_ctl(epoll.get(), op, fd, &event);
    }

    // ---- the loop ----

    void run() {
        std::vector<epoll_event> events(256);
        while (!stopping) {
            const int ready = epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), wait_ms());
            if (ready < 0 && errno != EINTR) {
                std::fprintf(stderr, "Browser mode: event wait failed: %s\n", std::strerror(errno));
                break;
            }
            for (int i = 0; i < std::max(ready, 0); ++i) {
                const std::uint64_t id = events[i].data.u64;
                if (id == kListenerId) {
                    accept_all();
                } else if (id == kWakeId) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const auto got = read(mailbox->fd.get(), &count, sizeof count);
                    take_replies();
                    feed_replies();
                    feed_streams();
                } else {
                    on_ready(id, events[i].events);
                }
            }
            while (!resume.empty()) {
                std::vector<std::uint64_t> now;
                now.swap(resume);
                for (const std::uint64_t id : now) {
                    if (auto it = connections.find(id); it != connections.end() && it->second.phase == Phase::Head) {
                        advance(id, it->second);
                    }
                }
            }
            expire();
        }
        {
            std::lock_guard lock(mailbox->mutex);
            mailbox->open = false;
        }
        for (auto& [id, connection] : connections) {
            drop_stream(connection);
        }
        connections.clear();
    }

    int wait_ms() const {
        auto next = Clock::now() + kKeepAlive;
        for (const auto& [id, connection] : connections) {
            if (connection.deadline != Clock::time_point{}) {
                next = std::min(next, connection.deadline);
            }
            if (connection.phase == Phase::Stream && connection.out.empty()) {  // a blocked one waits for the socket
                next = std::min(next, connection.last_frame + kKeepAlive);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
    }

    void accept_all() {
        for (;;) {
            if (connections.size() >= limits.max_connections && !next_to_give_way()) {
                pause_accepting();
                return;
            }
            const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    pause_accepting();
                }
                return;
            }
            if (connections.size() >= limits.max_connections) {
                finish(*next_to_give_way());  // only now that a new connection is really there
            }
            const std::uint64_t id = next_id++;
            Connection& connection = connections[id];
            connection.fd = UniqueFd(fd);
            connection.deadline = Clock::now() + limits.head_timeout;
            connection.mask = EPOLLIN | EPOLLRDHUP;
            watch(fd, id, connection.mask, EPOLL_CTL_ADD);
            // A request already waiting is taken up now, so its connection is not counted idle
            // and given up for the next one of a flood.
            receive(id, connection);
        }
    }

    // The connection that gives way to a new one at the limit: of those that never showed the
    // token, the one waiting longest for a request head (holding part of one earns no
    // precedence, or a trickling client would outrank the page); else one whose reply is sent
    // and whose close is awaited; else the writer whose client has taken nothing for longest;
    // the page's own idle connections last, oldest first. None while every connection has a
    // request in hand or a stream open, so a client that pipelines requests and never reads
    // their replies cannot hold the server.
    std::optional<std::uint64_t> next_to_give_way() const {
        std::optional<std::uint64_t> found;
        std::pair<int, Clock::time_point> best{};
        for (const auto& [id, connection] : connections) {
            std::pair<int, Clock::time_point> rank;
            switch (connection.phase) {
            case Phase::Head:
                rank = {connection.token_shown ? 4 : 0, connection.deadline};
                break;
            case Phase::Linger:
                rank = {2, connection.progress};
                break;
            case Phase::Reply:
                rank = {3, connection.progress};
                break;
            default:
                continue;
            }
            if (!found || rank < best) {
                found = id;
                best = rank;
            }
        }
        return found;
    }

    // Further connections wait in the kernel's backlog until one of ours closes.
    void pause_accepting() {
        if (accepting) {
            accepting = false;
            watch(listener.get(), kListenerId, 0, EPOLL_CTL_MOD);
        }
    }

    void resume_accepting() {
        if (!accepting && (connections.size() < limits.max_connections || next_to_give_way())) {
            accepting = true;
            watch(listener.get(), kListenerId, EPOLLIN, EPOLL_CTL_MOD);
        }
    }

    void on_ready(std::uint64_t id, std::uint32_t events) {
        auto it = connections.find(id);
        if (it == connections.end()) {
            return;
        }
        Connection& connection = it->second;
        if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
            finish(id);
            return;
        }
        if ((events & (EPOLLIN | EPOLLRDHUP)) != 0 && !receive(id, connection)) {
            return;
        }
        if ((events & EPOLLOUT) != 0) {
            if (connection.phase == Phase::Stream) {
                pump_stream(id, connection);
            } else if (connection.phase == Phase::Reply) {
                flush_reply(id, connection);
            }
        }
    }

    // Reads a bounded amount, so one fast sender cannot starve the others; false when the
    // connection was closed meanwhile.
    bool receive(std::uint64_t id, Connection& connection) {
        char buffer[16 * 1024];
        for (int reads = 0; reads < 4; ++reads) {
            const ssize_t got = recv(connection.fd.get(), buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // A command still running finishes; its reply has nobody to go to.
                finish(id);
                return false;
            }
            if (got < 0) {
                return true;
            }
            if (connection.phase == Phase::Head || connection.phase == Phase::Body) {
                connection.in.append(buffer, static_cast<std::size_t>(got));
                if (!advance(id, connection)) {
                    return false;
                }
            }
            // Streams and lingering connections expect nothing more; their bytes are dropped.
            if (connection.phase == Phase::Command || connection.phase == Phase::Reply) {
                return true;  // the next request waits in the socket until this one is answered
            }
        }
        return true;
    }

    // Moves a connection on from the bytes read so far; false when it was closed.
    bool advance(std::uint64_t id, Connection& connection) {
        if (connection.phase == Phase::Head) {
            const auto end = connection.in.find("\r\n\r\n");
            if (end == std::string::npos && connection.in.size() <= limits.max_head) {
                return true;
            }
            if (end == std::string::npos || end + 4 > limits.max_head) {
                refuse(id, connection, 431, "request head too large");
                return connections.contains(id);
            }
            const std::string head_text = connection.in.substr(0, end);
            connection.in.erase(0, end + 4);
            route(id, connection, head_text);
            if (!connections.contains(id)) {
                return false;
            }
        }
        if (connection.phase == Phase::Body && connection.in.size() >= connection.body_length) {
            start_command(id, connection);
        }
        return true;
    }

    void set_mask(std::uint64_t id, Connection& connection, std::uint32_t mask) const {
        if (connection.mask != mask) {
            connection.mask = mask;
            watch(connection.fd.get(), id, mask, EPOLL_CTL_MOD);
        }
    }

    void route(std::uint64_t id, Connection& connection, const std::string& head_text) {
        auto parsed = parse_head(head_text);
        if (!parsed) {
            refuse(id, connection, 400, parsed.error());
            return;
        }
        const Head& head = *parsed;
        bool repeated = false;
        // A page on any other origin, or a name that merely resolves to us, gets nothing.
        const auto host_header = head.single("host", repeated);
        const auto origin = head.single("origin", repeated);
        if (repeated || host_header != host || (origin && *origin != "http://" + host)) {
            refuse(id, connection, 403, "request refused: not from the loopback address");
            return;
        }
        const auto transfer = head.single("transfer-encoding", repeated);
        const auto length_text = head.single("content-length", repeated);
        const auto length = length_text ? parse_length(*length_text) : std::optional<std::size_t>(0);
        if (repeated || !length) {
            refuse(id, connection, 400, "malformed request headers");
            return;
        }
        const auto connection_header = head.single("connection", repeated);
        const std::string keep = lower(connection_header.value_or(""));
        connection.close_after = head.http10 ? keep != "keep-alive" : keep == "close";
        connection.http10 = head.http10;
        // A body that nobody reads would be taken for the next request.
        if (head.method != "POST" && (transfer || *length > 0)) {
            connection.close_after = true;
        }

        const std::string_view target = head.target;
        const std::string path = httplib::detail::decode_url(std::string(target.substr(0, target.find_first_of("?#"))), false);
        if (head.method == "POST" && path.starts_with("/ipc/") && path.size() > 5) {
            // The token, then the size, and only then the body: a refused request costs nothing.
            if (!common::same_secret(head.single("x-tessaroke-token", repeated).value_or(""), token) || repeated) {
                refuse(id, connection, 401, "invalid token");
                return;
            }
            connection.token_shown = true;
            if (transfer) {
                refuse(id, connection, 411, "a request body needs a Content-Length");
                return;
            }
            if (*length > limits.max_body) {
                refuse(id, connection, 413, fmt::format("request body over {} bytes", limits.max_body));
                return;
            }
            connection.command = path.substr(5);
            connection.from_page = origin.has_value();  // checked above to be this server
            connection.bytes_payload =
                head.single("content-type", repeated).value_or("").starts_with("application/octet-stream");
            connection.body_length = *length;
            connection.phase = Phase::Body;
            connection.deadline = Clock::now() + limits.body_timeout;
            return;
        }
        if (head.method == "GET" && path == "/events") {
            if (!common::same_secret(query_value(target, "token"), token)) {
                refuse(id, connection, 401, "invalid token");
                return;
            }
            connection.token_shown = true;
            open_stream(id, connection);
            return;
        }
        if (head.method == "GET") {
            auto response = app.context().assets.serve(target.substr(0, target.find_first_of("?#")));
            if (!response) {
                reply(id, connection, 404, json_text(response.error()), "application/json");
            } else {
                reply(id, connection, 200, std::move(response->body), response->content_type);
            }
            return;
        }
        if (head.method == "POST") {
            refuse(id, connection, 404, "not found");
            return;
        }
        refuse(id, connection, 405, "method not allowed");
    }

    // ---- commands ----

    void start_command(std::uint64_t id, Connection& connection) {
        connection.phase = Phase::Command;
        connection.deadline = {};
        set_mask(id, connection, 0);  // a hang-up or reset is still reported
        if (!may_run(connection)) {
            commands_waiting.push_back(id);
            return;
        }
        run_command(id, connection);
    }

    bool may_run(const Connection& connection) const {
        if (commands_running >= limits.max_commands) {
            return false;
        }
        const std::size_t reserved = std::min(limits.page_commands, limits.max_commands - 1);
        return connection.from_page || others_running < limits.max_commands - reserved;
    }

    void run_command(std::uint64_t id, Connection& connection) {
        ++commands_running;
        if (!connection.from_page) {
            ++others_running;
        }
        std::string body = connection.in.substr(0, connection.body_length);
        connection.in.erase(0, connection.body_length);
        // Reading the arguments can take a while for a large body: it happens off this thread.
        spawn([app = app, mailbox = mailbox, id, command = std::move(connection.command), body = std::move(body),
               bytes = connection.bytes_payload, page = connection.from_page] {
            Invocation call;
            call.command = command;
            call.window_label = "main";
            call.webview_label = "main";
            call.local_origin = true;
            if (bytes) {
                call.bytes_payload = true;
                call.args = Json(nullptr);
            } else if (!body.empty()) {
                auto args = read_invoke_args(command, body);
                if (!args) {
                    mailbox->post(id, page, 400, json_text(args.error()));
                    return;
                }
                call.args = std::move(*args);
            }
            app.invoke(std::move(call), Responder([mailbox, id, page](InvokeResult result) {
                           if (const auto file = result ? file_text_path(*result) : std::nullopt) {
                               send_file_text(mailbox, id, page, *file);
                               return;
                           }
                           const bool ok = result.has_value();
                           mailbox->post(id, page, ok ? 200 : 400, json_text(ok ? *result : result.error()));
                       }));
        });
    }

    void take_replies() {
        std::deque<Mailbox::Reply> replies;
        {
            std::lock_guard lock(mailbox->mutex);
            replies.swap(mailbox->replies);
        }
        for (auto& done : replies) {
            --commands_running;
            if (!done.from_page) {
                --others_running;
            }
            if (auto it = connections.find(done.connection); it == connections.end()) {
                if (done.pieces) {
                    done.pieces->cancel();
                }
            } else if (done.pieces) {
                reply_in_pieces(done.connection, it->second, std::move(done.pieces));
            } else {
                reply(done.connection, it->second, done.status, std::move(done.body), "application/json");
            }
        }
        // In arrival order, each as soon as its kind may run: a waiting command of the page
        // passes the others' that must wait for their share.
        for (auto it = commands_waiting.begin(); it != commands_waiting.end() && commands_running < limits.max_commands;) {
            const auto found = connections.find(*it);
            if (found == connections.end()) {
                it = commands_waiting.erase(it);
            } else if (may_run(found->second)) {
                const std::uint64_t id = *it;
                it = commands_waiting.erase(it);
                run_command(id, found->second);
            } else {
                ++it;
            }
        }
    }

    // ---- replies ----

    void reply(std::uint64_t id, Connection& connection, int status, std::string body, const std::string& type) {
        connection.out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n", status,
                                     reason_phrase(status), type, body.size(),
                                     connection.close_after ? "Connection: close\r\n" : "");
        connection.out += body;
        connection.sent = 0;
        connection.phase = Phase::Reply;
        connection.progress = Clock::now();
        connection.deadline = connection.progress + limits.reply_timeout;
        set_mask(id, connection, EPOLLOUT);
        resume_accepting();  // a writer can now give way to a new connection
        flush_reply(id, connection);
    }

    void reply_in_pieces(std::uint64_t id, Connection& connection, std::shared_ptr<ReplyPieces> pieces) {
        if (connection.http10) {
            connection.close_after = true;
        }
        connection.out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}{}\r\n",
                                     connection.http10 ? "" : "Transfer-Encoding: chunked\r\n",
                                     connection.close_after ? "Connection: close\r\n" : "");
        connection.pieces = std::move(pieces);
        connection.sent = 0;
        connection.phase = Phase::Reply;
        connection.progress = Clock::now();
        connection.deadline = connection.progress + limits.reply_timeout;
        set_mask(id, connection, EPOLLOUT);
        resume_accepting();
        flush_reply(id, connection);
    }

    enum class Pieces { Some, Waiting, Ended, Failed };

    // The streamed reply's pieces made so far, into `out` as one chunk; or its end.
    static Pieces take_pieces(Connection& connection) {
        constexpr std::size_t kChunk = 4 * 1024 * 1024;
        std::string data;
        bool ended = false;
        bool failed = false;
        {
            std::lock_guard lock(connection.pieces->mutex);
            auto& queued = connection.pieces->pieces;
            while (!queued.empty() && data.size() < kChunk) {
                data += queued.front();
                queued.pop_front();
            }
            ended = connection.pieces->ended && queued.empty();
            failed = connection.pieces->failed;
        }
        if (!data.empty()) {
            connection.out = connection.http10 ? std::move(data) : chunk(data);
            return Pieces::Some;
        }
        if (!ended) {
            return Pieces::Waiting;
        }
        if (failed) {
            return Pieces::Failed;
        }
        connection.pieces.reset();
        if (!connection.http10) {
            connection.out = "0\r\n\r\n";
        }
        return Pieces::Ended;
    }

    void feed_replies() {
        std::vector<std::uint64_t> waiting;
        for (const auto& [id, connection] : connections) {
            if (connection.phase == Phase::Reply && connection.pieces && connection.out.empty()) {
                waiting.push_back(id);
            }
        }
        for (const std::uint64_t id : waiting) {
            if (auto it = connections.find(id); it != connections.end()) {
                set_mask(id, it->second, EPOLLOUT);
                flush_reply(id, it->second);
            }
        }
    }

    // An answer after which the rest of the request is not read: the connection ends with it.
    void refuse(std::uint64_t id, Connection& connection, int status, const std::string& error) {
        connection.close_after = true;
        reply(id, connection, status, json_text(error), "application/json");
    }

    enum class Sent { All, Blocked, Failed };

    static Sent send_out(Connection& connection) {
        while (connection.sent < connection.out.size()) {
            const ssize_t put = send(connection.fd.get(), connection.out.data() + connection.sent,
                                     connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (put < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Sent::Blocked : Sent::Failed;
            }
            connection.sent += static_cast<std::size_t>(put);
        }
        connection.out.clear();
        connection.sent = 0;
        return Sent::All;
    }

    void flush_reply(std::uint64_t id, Connection& connection) {
        for (;;) {
            const std::size_t before = connection.sent;
            switch (send_out(connection)) {
            case Sent::Failed:
                finish(id);
                return;
            case Sent::Blocked:
                if (connection.sent != before) {
                    connection.progress = Clock::now();
                }
                return;
            case Sent::All:
                break;
            }
            if (!connection.pieces) {
                break;
            }
            connection.progress = Clock::now();
            const Pieces next = take_pieces(connection);
            if (next == Pieces::Waiting) {
                set_mask(id, connection, 0);  // until the next pieces come; a hang-up is still reported
                return;
            }
            if (next == Pieces::Failed) {
                finish(id);  // unfinished: the client must not take it for the whole reply
                return;
            }
        }
        if (connection.close_after) {
            // Half-close and drop what the client still sends, so our answer is read before the close.
            shutdown(connection.fd.get(), SHUT_WR);
            connection.phase = Phase::Linger;
            connection.in.clear();
            connection.progress = Clock::now();
            connection.deadline = connection.progress + kLinger;
            set_mask(id, connection, EPOLLIN | EPOLLRDHUP);
            return;
        }
        connection.phase = Phase::Head;
        connection.deadline = Clock::now() + limits.head_timeout;
        set_mask(id, connection, EPOLLIN | EPOLLRDHUP);
        if (!connection.in.empty()) {
            resume.push_back(id);  // a pipelined request: taken up by the loop, not by recursion
        }
        resume_accepting();  // an idle connection can now give way to a new one
    }

    // ---- event streams ----

    void open_stream(std::uint64_t id, Connection& connection) {
        connection.phase = Phase::Stream;
        connection.stream = hub->add();
        connection.in.clear();
        connection.last_frame = Clock::now();
        connection.deadline = {};
        connection.out =
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
            chunk(": connected\n\n");
        connection.sent = 0;
        pump_stream(id, connection);
    }

    static std::string chunk(const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

    // Writes queued frames while the client keeps up; a client that takes nothing for the
    // write deadline is cut, and its queue meanwhile loses its oldest frames.
    void pump_stream(std::uint64_t id, Connection& connection) {
        for (;;) {
            if (connection.out.empty()) {
                std::string data;
                {
                    std::lock_guard lock(connection.stream->mutex);
                    while (!connection.stream->frames.empty() && data.size() < kStreamBacklog) {
                        data += connection.stream->pop();
                    }
                }
                if (data.empty() && Clock::now() - connection.last_frame >= kKeepAlive) {
                    data = ": keep-alive\n\n";
                }
                if (data.empty()) {
                    connection.deadline = {};
                    set_mask(id, connection, EPOLLIN | EPOLLRDHUP);
                    return;
                }
                connection.last_frame = Clock::now();
                connection.out = chunk(data);
            }
            const std::size_t before = connection.sent;
            const Sent sent = send_out(connection);
            if (sent == Sent::Failed) {
                finish(id);
                return;
            }
            if (sent == Sent::Blocked) {
                if (connection.sent != before || connection.deadline == Clock::time_point{}) {
                    connection.deadline = Clock::now() + limits.write_timeout;
                }
                set_mask(id, connection, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
                return;
            }
            connection.deadline = {};
        }
    }

    void feed_streams() {
        std::vector<std::uint64_t> streams;
        for (const auto& [id, connection] : connections) {
            if (connection.phase == Phase::Stream && connection.out.empty()) {
                streams.push_back(id);
            }
        }
        for (const std::uint64_t id : streams) {
            if (auto it = connections.find(id); it != connections.end()) {
                pump_stream(id, it->second);
            }
        }
    }

    void drop_stream(Connection& connection) {
        if (connection.stream) {
            hub->remove(connection.stream);
            connection.stream.reset();
        }
    }

    // ---- ends ----

    void expire() {
        const auto now = Clock::now();
        std::vector<std::uint64_t> late;
        for (const auto& [id, connection] : connections) {
            if (connection.deadline != Clock::time_point{} && connection.deadline <= now) {
                late.push_back(id);
            }
        }
        for (const std::uint64_t id : late) {
            finish(id);
        }
        // Keep-alive comments go out on idle streams.
        feed_streams();
    }

    void finish(std::uint64_t id) {
        auto it = connections.find(id);
        if (it == connections.end()) {
            return;
        }
        drop_stream(it->second);
        if (it->second.pieces) {
            it->second.pieces->cancel();
        }
        epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
        std::erase(commands_waiting, id);
        connections.erase(it);
        resume_accepting();
    }
};

BrowserServer::BrowserServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() { stop(); }

Result<std::unique_ptr<BrowserServer>> BrowserServer::start(const AppHandle& app, std::uint16_t port,
                                                            const BrowserLimits& limits, std::string token) {
    auto impl = std::make_unique<Impl>(app);
    impl->limits = limits;
    impl->token = token.empty() ? common::random_hex_token() : std::move(token);
    if (impl->token.empty()) {
        return fail("Browser mode: could not generate a token");
    }
    TRY(impl->listen_on(port));
    impl->thread = std::thread([server = impl.get()] { server->run(); });
    return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

namespace {

std::optional<std::uint16_t> remembered_port(const std::filesystem::path& memory) {
    auto text = common::read_regular_file(memory);
    if (!text) {
        return std::nullopt;
    }
    const std::string_view digits = trim(std::string_view(*text).substr(0, text->find_first_of("\r\n")));
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
        return std::nullopt;  // a damaged file only costs the remembered address
    }
    return static_cast<std::uint16_t>(port);
}

void remember(const std::filesystem::path& memory, std::string_view what, const std::string& text) {
    auto kept = common::create_dirs(memory.parent_path());
    std::error_code error;
    if (kept && std::filesystem::is_directory(std::filesystem::symlink_status(memory, error))) {
        // A folder in the file's place (made by hand, or by an old fault) would refuse every write.
        std::filesystem::remove_all(memory, error);
    }
    if (kept) {
        kept = common::write_file_atomic(memory, text, 0600);
    }
    if (!kept) {
        std::fprintf(stderr, "Browser mode: cannot keep the %.*s for the next start: %s\n", static_cast<int>(what.size()),
                     what.data(), kept.error().c_str());
    }
}

bool is_token(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The token of the last start while it is still ours alone: a regular file of this user that
// nobody else may read, holding one token. Anything else is replaced by a new token.
std::optional<std::string> remembered_token(const std::filesystem::path& memory) {
    auto file = common::open_regular_file(memory);
    if (!file || file->info.st_uid != geteuid() || (file->info.st_mode & 077) != 0 || file->info.st_size > 1024) {
        return std::nullopt;
    }
    std::string text;
    if (!common::read_all(file->fd.get(), text)) {
        return std::nullopt;
    }
    const std::string token(trim(std::string_view(text).substr(0, text.find_first_of("\r\n"))));
    if (!is_token(token)) {
        return std::nullopt;
    }
    return token;
}

}  // namespace

std::filesystem::path token_memory_beside(const std::filesystem::path& port_memory) {
    return port_memory.parent_path() / "browser-token";
}

Result<std::unique_ptr<BrowserServer>> start_browser_server(const AppHandle& app, std::uint16_t port,
                                                            const std::optional<std::filesystem::path>& memory,
                                                            const BrowserLimits& limits) {
    if (port != 0 || !memory) {
        return BrowserServer::start(app, port, limits);
    }
    // The address of the last start, port and token, is taken again while its port is free, so a
    // page left open or reloaded after a restart still reaches the back end; a taken port starts
    // afresh with a new token.
    const std::filesystem::path token_memory = token_memory_beside(*memory);
    const auto last_port = remembered_port(*memory);
    const auto last_token = remembered_token(token_memory);
    std::optional<Result<std::unique_ptr<BrowserServer>>> started;
    if (last_port) {
        started.emplace(BrowserServer::start(app, *last_port, limits, last_token.value_or("")));
    }
    if (!started || !*started) {
        started.emplace(BrowserServer::start(app, 0, limits));
    }
    if (*started) {
        const BrowserServer& server = ***started;
        if (server.port() != last_port) {
            remember(*memory, "port", fmt::format("{}\n", server.port()));
        }
        if (server.token() != last_token) {
            remember(token_memory, "token", server.token() + "\n");
        }
    }
    return std::move(*started);
}

std::shared_ptr<Window> BrowserServer::window_for(const std::string& label) {
    return std::make_shared<BrowserWindow>(label, impl_->hub);
}

std::string BrowserServer::url() const { return fmt::format("http://{}/?token={}", impl_->host, impl_->token); }

std::string BrowserServer::token() const { return impl_->token; }

std::uint16_t BrowserServer::port() const { return impl_->port; }

void BrowserServer::stop() {
    if (!impl_ || !impl_->thread.joinable()) {
        return;
    }
    impl_->stopping = true;
    impl_->mailbox->wake();
    impl_->thread.join();
}

}  // namespace tessaroke::shell
