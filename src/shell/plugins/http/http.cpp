/*
 * Performs HTTP requests for the page in steps, with libcurl on a thread per request. fetch checks
 * the arguments and the URL scope and stores a plan under an id; fetch_send starts the thread and
 * waits for the response head; fetch_read_body hands out the body in chunks until done;
 * fetch_cancel ends it early. The thread and the commands meet in Transfer, guarded by its own
 * mutex and one condition variable, while State holds the table of open requests under another.
 * Where both mutexes are needed, State's is taken first.
 */
#include "shell/plugins/http/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/curl.h"
#include "common/utf8.h"

namespace tessaroke::shell::plugins::http {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Counts the requests in the table, including those that were created but not yet sent.
constexpr std::size_t kMaxOpenRequests = 64;
constexpr std::size_t kMaxUrlBytes = 16 * 1024;
// The transfer waits while this much is read from the network but not yet by the page.
constexpr std::size_t kMaxBufferedBytes = 256 * 1024;
// The limit is on raw bytes. Base64 makes the reply about a third longer, so a full chunk of 65536
// bytes becomes 87384 characters.
constexpr std::size_t kMaxChunkBytes = 64 * 1024;
// Limits the connecting phase; no limit is set here on the length of the whole transfer.
constexpr long kDefaultConnectTimeoutMs = 30'000;

// Headers the transfer itself decides; a page that sets them could desynchronise the exchange.
constexpr std::string_view kForbiddenHeaders[] = {"accept-encoding", "connection", "content-length", "expect",
                                                 "host",            "keep-alive", "te",             "trailer",
                                                 "transfer-encoding", "upgrade"};

InvokeResult error(std::string text) { return std::unexpected(Json(std::move(text))); }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Used for header names and for methods. An empty text is refused, and so are spaces and colons:
// perform joins name and value with a colon, so one inside the name would shift where the value
// begins.
bool is_token(std::string_view text) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Refuses control characters other than tab. A carriage return or line feed in a value would
// otherwise start a new header line in the request. Bytes from 0x80 up are let through.
bool is_header_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

// --- The request as the page described it ------------------------------------------

struct RequestPlan {
    std::string method;
    std::string url;
    HeaderList headers;
    // None and an empty body are different: a present body is handed to curl even when it holds no
    // bytes.
    std::optional<std::string> body;
    long connect_timeout_ms = kDefaultConnectTimeoutMs;
};

// Null gives an empty list, and the first bad pair fails the whole list. Names keep the page's
// spelling, and repeated names stay separate entries in the order given.
Result<HeaderList> read_headers(const Json& value, std::string_view command) {
    HeaderList headers;
    if (value.is_null()) return headers;
    if (!value.is_array()) return fail(arg_error(command, "clientConfig.headers", "a list of [name, value] pairs"));
    for (const Json& pair : value) {
        // The size test has to precede the two index accesses.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return fail(arg_error(command, "clientConfig.headers", "a list of [name, value] pairs"));
        }
        const auto& name = pair[0].get_ref<const std::string&>();
        const auto& value_text = pair[1].get_ref<const std::string&>();
        // The name may be shown; the value never is, it may hold a key.
        if (!is_token(name)) return fail("invalid header name");
        if (!is_header_value(value_text)) return fail(fmt::format("invalid value for header {}", name));
        // The table of refused names is in lower case, so "Host" and "HOST" both match "host".
        const std::string key = lower(name);
        if (std::find(std::begin(kForbiddenHeaders), std::end(kForbiddenHeaders), key) != std::end(kForbiddenHeaders)) {
            return fail(fmt::format("header not allowed: {}", name));
        }
        headers.emplace_back(name, value_text);
    }
    return headers;
}

// Checks the shape of the page's description and builds a plan from it. Whether the URL may be
// reached is not decided here but in fetch, once the plan is complete.
Result<RequestPlan> read_plan(const Invocation& call) {
    const Json& args = call.args;
    const auto config = args.is_object() ? args.find("clientConfig") : args.end();
    if (config == args.end() || !config->is_object()) return fail(arg_error(call.command, "clientConfig", "an object"));

    RequestPlan request;
    const auto method = config->find("method");
    if (method == config->end() || method->is_null()) {
        request.method = "GET";
    } else if (!method->is_string() || !is_token(method->get_ref<const std::string&>()) || method->get_ref<const std::string&>().size() > 32) {
        return fail(arg_error(call.command, "clientConfig.method", "an HTTP method"));
    } else {
        request.method = method->get<std::string>();
        // The upper-case copy serves the comparisons, so the refused methods are caught in any
        // spelling. A standard method is then stored in upper case, so "post" becomes "POST",
        // while a custom one keeps its spelling because method names are case-sensitive.
        const std::string upper = [&] {
            std::string u = request.method;
            std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
            return u;
        }();
        if (upper == "CONNECT" || upper == "TRACE" || upper == "TRACK") return fail(fmt::format("method not allowed: {}", request.method));
        static constexpr std::string_view kStandard[] = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
        if (std::find(std::begin(kStandard), std::end(kStandard), upper) != std::end(kStandard)) request.method = upper;
    }

    const auto url = config->find("url");
    if (url == config->end() || !url->is_string()) return fail(arg_error(call.command, "clientConfig.url", "a string"));
    request.url = url->get<std::string>();

    request.headers = TRY(read_headers(config->value("headers", Json()), call.command));

    // Absent and null both mean no body. Data that does not decode fails the command before
    // anything is stored.
    if (const auto data = config->find("data"); data != config->end() && !data->is_null()) {
        if (!data->is_string()) return fail(arg_error(call.command, "clientConfig.data", "base64 text or null"));
        auto body = common::base64_decode(data->get_ref<const std::string&>());
        if (!body) return fail(fmt::format("invalid request body: {}", body.error()));
        request.body = std::move(*body);
    }
    if (const auto timeout = config->find("connectTimeout"); timeout != config->end() && !timeout->is_null()) {
        // Fractions are refused along with values outside the range. An unsigned number too large
        // for 64 signed bits turns negative in the conversion and is caught by the lower bound.
        if (!timeout->is_number_integer() || timeout->get<std::int64_t>() <= 0 || timeout->get<std::int64_t>() > 600'000) {
            return fail(arg_error(call.command, "clientConfig.connectTimeout", "milliseconds from 1 to 600000"));
        }
        request.connect_timeout_ms = static_cast<long>(timeout->get<std::int64_t>());
    }
    return request;
}

// --- One transfer, run on a thread of its own ------------------------------------------

struct Head {
    long status = 0;
    std::string status_text;
    HeaderList headers;
};

// What the transfer thread and the commands share; everything below the mutex is guarded by it.
struct Transfer {
    // Atomic and outside the mutex, because the progress callback reads it without taking the
    // lock.
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable changed;
    Head pending;                  // the header block being read
    std::optional<Head> head;      // the final response head, once it is complete
    std::string buffer;            // body bytes not yet read by the page
    bool finished = false;         // the transfer ended, successfully when `failure` is empty
    std::optional<std::string> failure;

    void cancel() {
        // The flag is set first and the lock taken afterwards. A waiter that has just found its
        // condition false still holds the mutex until it sleeps, so the notification cannot fall
        // in between and be lost.
        cancelled = true;
        std::lock_guard lock(mutex);
        changed.notify_all();
    }
};

// Strips blanks on both sides and line ends on the right, so a bare line end becomes empty, which
// header_line takes as the end of a header block.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Called with the transfer's mutex held.
void header_line(Transfer& t, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) block before it is dropped.
        t.pending = Head{};
        const auto first = line.find(' ');
        if (first == std::string_view::npos) return;
        // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found", which gives the code 404 and
        // the text "Not Found". When no text follows the code, the status text stays empty.
        std::string_view rest = line.substr(first + 1);
        const auto second = rest.find(' ');
        const std::string code(rest.substr(0, second));
        t.pending.status = std::strtol(code.c_str(), nullptr, 10);
        if (second != std::string_view::npos) t.pending.status_text = common::lossy_utf8(trim(rest.substr(second + 1)));
        return;
    }
    if (trim(line).empty()) {
        // An interim block with a status below 200 does not count as the answer. Once a head is
        // set it is not replaced, so header lines that arrive after the body land in pending and
        // do not change what the page was told.
        if (t.pending.status >= 200 && !t.head) {
            t.head = std::move(t.pending);
            t.changed.notify_all();
        }
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.pending.headers.empty()) {
        t.pending.headers.back().second += " " + common::lossy_utf8(trim(line));  // folded continuation
        return;
    }
    const auto colon = line.find(':');
    // A line without a colon is dropped. Otherwise "Content-Type: text/html" is stored as
    // "content-type" and "text/html"; repeated headers are kept as separate pairs.
    if (colon == std::string_view::npos) return;
    t.pending.headers.emplace_back(lower(common::lossy_utf8(trim(line.substr(0, colon)))),
                                   common::lossy_utf8(trim(line.substr(colon + 1))));
}

// Called by curl on the transfer thread with one header line at a time. Returning anything but the
// full size would make curl abort.
size_t on_header(char* data, size_t size, size_t count, void* target) {
    auto& t = *static_cast<Transfer*>(target);
    std::lock_guard lock(t.mutex);
    header_line(t, std::string_view(data, size * count));
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* target) {
    auto& t = *static_cast<Transfer*>(target);
    // A unique_lock is needed because the wait below must release the mutex, or the page could not
    // drain the buffer.
    std::unique_lock lock(t.mutex);
    // Back-pressure: the network is read only as fast as the page reads.
    t.changed.wait(lock, [&] { return t.cancelled || t.buffer.size() < kMaxBufferedBytes; });
    if (t.cancelled) return 0;  // aborts the transfer
    // The whole piece is appended once there is any room, so the buffer can end up above the limit
    // by less than one piece.
    t.buffer.append(data, size * count);
    t.changed.notify_all();
    return size * count;
}

// A result other than zero aborts the transfer. This catches a cancel while curl is connecting or
// waiting for data, when on_body is not being called.
int on_progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(target)->cancelled ? 1 : 0;
}

// Runs the request on the calling thread and returns when it has ended. Head and body reach the
// page through the callbacks; the return value tells just success or the failure text.
Result<void> perform(const RequestPlan& request, Transfer& t) {
    common::CurlEasy easy = common::curl_easy();
    if (!easy) return fail("could not create an HTTP client");
    CURL* handle = easy.get();
    common::CurlSlist headers;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // On success the returned list contains the old one, so the old pointer is released
        // without being freed and the new one stored. On failure curl leaves the old list as it
        // was, and headers still owns it.
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr) return fail("could not build the request headers");
        (void)headers.release();
        headers.reset(extended);
    }
    // Starts as zeros, so an empty buffer afterwards means curl wrote no text and the general
    // message for the code is used instead.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // The scope check in fetch covered this URL alone, so a redirect is not followed but returned
    // to the page as an ordinary response.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // curl must not use signals for its timeouts, since it runs here on threads beside others.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    common::curl_verify_tls(handle);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "tessaroke/" TESSAROKE_VERSION);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");  // decoded here, as a browser's fetch does
    // Without this a proxy's own "200" reply to CONNECT would reach on_header and be taken for the
    // final head.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // curl has to be told that no body follows; with just the method name changed it would wait
    // for bytes that a HEAD response does not carry.
    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || request.body) {
        // Changes the method name alone. A GET with a body needs it too, as setting the post
        // fields would otherwise turn the request into a POST.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Methods that carry a body say so even when it is empty, or some servers answer 411.
    const bool has_body = request.body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (has_body) {
        const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
        // curl keeps the pointer and does not copy the bytes, so the plan must stay alive until
        // the transfer ends. The size is passed separately, so zero bytes in the body are sent
        // like any others.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    const CURLcode code = curl_easy_perform(handle);
    // Tested before the result code, because an abort from a callback comes back as a curl error
    // and would hide the real reason.
    if (t.cancelled) return fail("request cancelled");
    if (code != CURLE_OK) {
        // curl's texts name hosts and byte counts, never a query or header value.
        return fail(error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code));
    }
    return {};
}

// Body of the transfer thread. Failure, head and the finished flag are set under one lock, so a
// command that sees finished also sees the outcome that belongs to it.
void run_transfer(const RequestPlan& request, Transfer& t) {
    const Result<void> done = perform(request, t);
    std::lock_guard lock(t.mutex);
    if (!done) {
        t.failure = done.error();
    } else if (!t.head) {
        t.head = std::move(t.pending);  // a reply without a blank line after its head
    }
    t.finished = true;
    t.changed.notify_all();
}

// A request made by `fetch`; sent at most once.
struct Request {
    RequestPlan plan;
    // Shared with the transfer thread, which holds its own reference.
    std::shared_ptr<Transfer> transfer = std::make_shared<Transfer>();
    std::atomic<bool> sent{false};
    // Guarded by the state's mutex: commands using the request now, and when the last one ended.
    int busy = 0;
    std::chrono::steady_clock::time_point touched = std::chrono::steady_clock::now();
    std::jthread thread;    // joined when the last holder lets go

    // Cancels before the members are destroyed. The thread member then joins, and without the
    // cancel that join could wait forever on a transfer blocked by a full buffer that nobody
    // reads.
    ~Request() {
        transfer->cancel();
    }
};

}  // namespace

struct HttpPlugin::State {
    std::chrono::milliseconds idle_timeout;
    std::mutex mutex;
    std::uint32_t next_id = 1;
    std::map<std::uint32_t, std::shared_ptr<Request>> requests;  // guarded by mutex

    // Cancels all the transfers first, so they wind down together instead of one by one as the
    // table's entries are destroyed and joined.
    ~State() {
        for (auto& [id, request] : requests) request->transfer->cancel();
    }

    // A request held by a command: the idle sweep leaves it alone until the command ends.
    class InUse {
    public:
        // Expects that the caller has already raised busy, as use does; the destructor takes it
        // back.
        InUse(State& state, std::shared_ptr<Request> request) : state_(state), request_(std::move(request)) {}
        // The lock ends with this body, and the request pointer is released after it. If this was
        // the last holder, the thread is therefore joined without the state's mutex being held.
        ~InUse() {
            if (request_) {
                std::lock_guard lock(state_.mutex);
                --request_->busy;
                request_->touched = std::chrono::steady_clock::now();
            }
        }
        // A copy would lower busy a second time for a single use.
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;
        Request* operator->() const { return request_.get(); }
        explicit operator bool() const { return static_cast<bool>(request_); }
        const std::shared_ptr<Request>& get() const { return request_; }

    private:
        State& state_;
        std::shared_ptr<Request> request_;
    };

    // Looks the request up and raises busy under one lock, so an idle sweep cannot remove it in
    // between. An unknown id gives an empty holder, which callers must test.
    InUse use(std::uint32_t id) {
        std::lock_guard lock(mutex);
        const auto it = requests.find(id);
        if (it == requests.end()) return InUse(*this, nullptr);
        ++it->second->busy;
        return InUse(*this, it->second);
    }

    // Called with the mutex held. A request no command has touched for the idle timeout was
    // dropped by the page (never sent, or its body left unread): it gives its slot back. The
    // caller lets go of what is returned after the lock, since that joins transfer threads.
    std::vector<std::shared_ptr<Request>> take_idle() {
        std::vector<std::shared_ptr<Request>> idle;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = requests.begin(); it != requests.end();) {
            // Both conditions are needed: a long read may have an old timestamp while its command
            // is still waiting, and busy keeps it in the table.
            if (it->second->busy == 0 && now - it->second->touched >= idle_timeout) {
                it->second->transfer->cancel();
                idle.push_back(std::move(it->second));
                it = requests.erase(it);
            } else {
                ++it;
            }
        }
        return idle;
    }

    // The request leaves the table; its thread is joined by whoever holds it last, never under the lock.
    std::shared_ptr<Request> take(std::uint32_t id) {
        std::lock_guard lock(mutex);
        const auto it = requests.find(id);
        if (it == requests.end()) return nullptr;
        auto request = std::move(it->second);
        requests.erase(it);
        return request;
    }
};

namespace {

using State = HttpPlugin::State;

Result<std::uint32_t> rid_arg(const Invocation& call) {
    const auto it = call.args.is_object() ? call.args.find("rid") : call.args.end();
    // Bounds the id before it is narrowed, so a larger number cannot be cut down to the id of some
    // other request.
    if (it == call.args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > UINT32_MAX) {
        return fail(arg_error(call.command, "rid", "a request id"));
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::string unknown_rid(std::uint32_t rid) { return fmt::format("no open HTTP request with id {}", rid); }

// Uses pairs rather than an object, so a header that occurs twice, such as set-cookie, keeps both
// values.
Json header_json(const HeaderList& headers) {
    Json list = Json::array();
    for (const auto& [name, value] : headers) list.push_back(Json::array({name, value}));
    return list;
}

// Registers a request without sending it. URL length and scope are checked first, and a refusal
// names the URL as display_url shortens it.
InvokeResult fetch(State& state, const Invocation& call, const acl::CollectedScopes& scopes) {
    auto plan = read_plan(call);
    if (!plan) return error(plan.error());
    if (plan->url.size() > kMaxUrlBytes || !acl::url_allowed(scopes, plan->url)) {
        return error(std::string(kNotAllowedText) + display_url(plan->url));
    }
    auto request = std::make_shared<Request>();
    request->plan = std::move(*plan);
    std::vector<std::shared_ptr<Request>> idle;  // released after the lock
    std::lock_guard lock(state.mutex);
    // The sweep comes before the count, so abandoned requests make room: with 64 in the table and
    // one of them idle, 63 remain and the new one is accepted.
    idle = state.take_idle();
    if (state.requests.size() >= kMaxOpenRequests) return error("too many open HTTP requests");
    // After the counter wraps around, the loop skips 0 and ids that are still open. It ends
    // because the table holds fewer than 64 entries at this point.
    std::uint32_t id = state.next_id;
    while (id == 0 || state.requests.contains(id)) ++id;
    state.next_id = id + 1;
    state.requests.emplace(id, std::move(request));
    return Json(id);
}

// Starts the transfer and returns once the final head is there, while the body is still arriving.
// It also wakes up when the transfer ends or is cancelled.
InvokeResult fetch_send(State& state, const Invocation& call) {
    auto rid = rid_arg(call);
    if (!rid) return error(rid.error());
    const State::InUse request = state.use(*rid);
    if (!request) return error(unknown_rid(*rid));
    // The exchange is atomic, so of two sends for the same id just one goes on to start a thread.
    if (request->sent.exchange(true)) return error(fmt::format("HTTP request {} was already sent", *rid));
    Transfer& t = *request->transfer;
    // The thread gets the transfer and a copy of the plan, not the request. If it held the
    // request, the object that joins the thread would be kept alive by that same thread.
    request->thread = std::jthread([transfer = request->transfer, plan = request->plan] { run_transfer(plan, *transfer); });

    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return t.cancelled || t.head || t.finished; });
    if (t.cancelled) return error("request cancelled");
    // A head that arrived is answered even when the body broke off later: reading tells that.
    if (!t.head) {
        std::string failure = t.failure.value_or("the response ended without a head");
        // The transfer's mutex is given up before take locks the state's. take_idle locks them the
        // other way round, state first and then transfer, so holding both here could deadlock.
        lock.unlock();
        state.take(*rid);
        return error(std::move(failure));
    }
    Json reply = Json::object();
    reply["status"] = t.head->status;
    reply["statusText"] = t.head->status_text;
    // Redirects are not followed, so the requested URL is also the one that answered.
    reply["url"] = request->plan.url;
    reply["headers"] = header_json(t.head->headers);
    reply["rid"] = *rid;
    return reply;
}

// Waits until there are bytes to give or the transfer has ended, and returns at most one chunk.
// The page calls it repeatedly until done is true or an error comes back.
InvokeResult fetch_read_body(State& state, const Invocation& call) {
    auto rid = rid_arg(call);
    if (!rid) return error(rid.error());
    const State::InUse request = state.use(*rid);
    // Without a started thread nothing would fill the buffer and the wait below would not end, so
    // an unsent request is treated as unknown.
    if (!request || !request->sent) return error(unknown_rid(*rid));
    Transfer& t = *request->transfer;

    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return t.cancelled || !t.buffer.empty() || t.finished; });
    if (t.cancelled) return error("request cancelled");
    if (t.buffer.empty() && t.failure) {
        // Bytes that arrived before the failure were handed out first; the page then learns the body broke off.
        std::string failure = *t.failure;
        lock.unlock();
        state.take(*rid);
        return error(std::move(failure));
    }
    // With 100 KiB buffered and the transfer finished, the first call returns 64 KiB and done
    // false, the second 36 KiB and done true.
    const std::size_t take = std::min(t.buffer.size(), kMaxChunkBytes);
    std::string chunk = t.buffer.substr(0, take);
    t.buffer.erase(0, take);
    // Wakes the transfer thread if on_body is waiting for room.
    t.changed.notify_all();
    // Computed after the erase, so the last bytes and done can come in the same reply. After a
    // failure done stays false, and the next call on an empty buffer reports the error.
    const bool done = t.finished && !t.failure && t.buffer.empty();
    // Released before take for the same lock order as in fetch_send.
    lock.unlock();
    if (done) state.take(*rid);
    return Json{{"data", common::base64_encode(chunk)}, {"done", done}};
}

InvokeResult fetch_cancel(State& state, const Invocation& call) {
    auto rid = rid_arg(call);
    if (!rid) return error(rid.error());
    // A request that already ended has nothing left to cancel.
    if (auto request = state.take(*rid)) request->transfer->cancel();
    return Json(nullptr);
}

}  // namespace

HttpPlugin::HttpPlugin(std::chrono::milliseconds idle_timeout) : state_(std::make_shared<State>()) {
    state_->idle_timeout = idle_timeout;
}
HttpPlugin::~HttpPlugin() = default;

// The handlers share ownership of the state, so they stay usable even if the table outlives the
// plugin object.
std::map<std::string, ModuleCommand> HttpPlugin::commands() {
    std::map<std::string, ModuleCommand> table;
    table["fetch"] = [state = state_](const AppHandle&, const Invocation& call, const acl::CollectedScopes& scopes) {
        return fetch(*state, call, scopes);
    };
    table["fetch_send"] = [state = state_](const AppHandle&, const Invocation& call, const acl::CollectedScopes&) {
        return fetch_send(*state, call);
    };
    table["fetch_read_body"] = [state = state_](const AppHandle&, const Invocation& call, const acl::CollectedScopes&) {
        return fetch_read_body(*state, call);
    };
    table["fetch_cancel"] = [state = state_](const AppHandle&, const Invocation& call, const acl::CollectedScopes&) {
        return fetch_cancel(*state, call);
    };
    return table;
}

std::unique_ptr<Plugin> http_module() { return std::make_unique<HttpPlugin>(); }

// Shortens a URL for error texts by dropping the query, the fragment and any user name or
// password, which may hold secrets. After the scheme, "u:p@host/x?k=1" becomes "host/x".
std::string display_url(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return common::lossy_utf8(url);
    const std::size_t authority = scheme_end + 3;
    // Without a slash after the host, find gives npos and the minimum makes the authority run to
    // the end of the text.
    const auto authority_end = std::min(url.find('/', authority), url.size());
    // Searches from the right, so a password that itself contains an at sign is removed
    // completely.
    const auto at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) return common::lossy_utf8(url);
    return common::lossy_utf8(std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1)));
}

}  // namespace tessaroke::shell::plugins::http
