/*
 * Runs a real HTTP server on a loopback port and answers requests from what the test set up. The
 * constructor binds, starts the listening thread and waits until the server runs; requests then
 * pass through handle(), which records them and picks a sign-in answer or a canned reply. One
 * mutex guards the records, replies, account and counters, and one condition variable signals
 * arrivals, finished replies, releases and the stop. Waiting gives the mutex up, so a delayed or
 * held reply doesn't block other requests.
 */
#include "support/remote_service.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tessaroke::testing {
namespace {

std::string lower(std::string text) {
    // The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative values,
    // which would be undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string name) const {
    const auto found = headers.find(lower(std::move(name)));
    return found == headers.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::optional<std::string> RecordedRequest::param(const std::string& name) const {
    const auto found = query.find(name);
    return found == query.end() ? std::nullopt : std::optional<std::string>(found->second);
}

RemoteService::RemoteService() : server_(std::make_unique<httplib::Server>()) {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        recorded.target = req.target;
        recorded.query.insert(req.params.begin(), req.params.end());
        for (const auto& [name, value] : req.headers) {
            recorded.headers.emplace(lower(name), value);
        }
        recorded.body = req.body;
        Answer answer = handle(recorded);
        res.status = answer.status;
        if (answer.location) {
            res.set_header("Location", *answer.location);
        }
        res.set_content(answer.body, answer.content_type.c_str());
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    // Binding here, before the thread starts, means port_ is already set and url() is valid once
    // the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the test service could not bind a port on 127.0.0.1");
    }
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server whose loop has begun; connections wait in the backlog meanwhile.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > give_up) {
            throw std::runtime_error("the test service did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

RemoteService::~RemoteService() { stop(); }

std::string RemoteService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RemoteService::set_reply(const std::string& method, const std::string& path, CannedReply reply) {
    std::lock_guard lock(mutex_);
    standing_[{method, path}] = std::move(reply);
}

void RemoteService::queue_replies(const std::string& method, const std::string& path,
                                  std::vector<CannedReply> replies) {
    std::lock_guard lock(mutex_);
    auto& queued = queued_[{method, path}];
    for (auto& reply : replies) {
        queued.push_back(std::move(reply));
    }
}

std::vector<RecordedRequest> RemoteService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> RemoteService::requests_to(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(matching),
                 [&](const RecordedRequest& request) { return request.path == path; });
    return matching;
}

std::size_t RemoteService::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

std::size_t RemoteService::max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
}

bool RemoteService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count covers requests to any route since construction, so if enough have already arrived
    // this returns at once.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void RemoteService::sign_in_as(ServiceAccount account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

// Called by handle() with the mutex held, as it reads account_. An empty result sends the request
// on to the canned replies, whose fallback is 404.
std::optional<RemoteService::Answer> RemoteService::account_answer(const RecordedRequest& request) const {
    if (!account_ || request.method != "GET") {
        return std::nullopt;
    }
    if (request.path == "/auth/desktop") {
        const auto redirect = request.param("redirect_uri");
        if (!redirect) {
            return Answer{400, "redirect_uri is required", "text/plain", std::nullopt};
        }
        httplib::Params params{{"key", account_->key},
                               {"tenant_id", account_->tenant_id},
                               {"tenant_name", account_->tenant_name}};
        if (const auto state = request.param("state"); state && account_->echoes_state) {
            params.emplace("state", *state);
        }
        return Answer{302, "", "text/plain", httplib::append_query_params(*redirect, params)};
    }
    if (request.path == "/auth/session") {
        if (request.header("authorization") != "Bearer " + account_->key) {
            return Answer{401, R"({"error":"invalid key"})", "application/json", std::nullopt};
        }
        // user_json goes in unparsed, so it must be valid JSON itself: {"id":1} gives
        // {"user":{"id":1}}.
        return Answer{200, R"({"user":)" + account_->user_json + "}", "application/json", std::nullopt};
    }
    return std::nullopt;
}

CannedReply RemoteService::reply_for(const std::string& method, const std::string& path) {
    const auto key = std::make_pair(method, path);
    // A used-up queue stays in the map as an empty deque, so finding the route isn't enough. With
    // two queued replies, the third request gets the standing one.
    if (auto queued = queued_.find(key); queued != queued_.end() && !queued->second.empty()) {
        CannedReply reply = std::move(queued->second.front());
        queued->second.pop_front();
        return reply;
    }
    if (auto standing = standing_.find(key); standing != standing_.end()) {
        return standing->second;
    }
    return CannedReply{404, "Not Found", "text/plain"};
}

RemoteService::Answer RemoteService::handle(const RecordedRequest& request) {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    const auto key = std::make_pair(request.method, request.path);
    // Only looks, since reply_for() removes the queued reply it returns. Testing contains() first
    // also keeps operator[] from adding an empty queue for an unknown route.
    const bool canned = (queued_.contains(key) && !queued_[key].empty()) || standing_.contains(key);
    if (auto answer = canned ? std::nullopt : account_answer(request)) {
        changed_.notify_all();
        return std::move(*answer);
    }
    // The request counts as in flight from here through its delay and hold; sign-in answers
    // returned above are not counted.
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    CannedReply reply = reply_for(request.method, request.path);
    changed_.notify_all();
    // The delay ends early when the service stops, so stop() never waits for it.
    changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
    if (reply.held) {
        // Read after the delay, so a release during the delay doesn't let this reply go. Comparing
        // with a remembered number, not a flag, lets one release free all replies held at that
        // moment while later ones still wait: two holding at 0 both go when releases_ becomes 1,
        // and a third that starts holding then waits for 2.
        const std::size_t seen = releases_;
        changed_.wait(lock, [&] { return stopping_ || releases_ != seen; });
    }
    --in_flight_;
    changed_.notify_all();
    return Answer{reply.status, std::move(reply.body), std::move(reply.content_type), std::nullopt};
}

void RemoteService::release_held() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

void RemoteService::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set and signalled before the server stops, because handlers asleep in handle() must wake
        // and finish or the join below would wait on them. A second call finds no thread to join,
        // so the destructor can follow an explicit stop().
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) {
        server_->stop();
    }
    if (listener_.joinable()) {
        listener_.join();
    }
}

}  // namespace tessaroke::testing
