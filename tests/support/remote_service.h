#pragma once
// A stand-in for the remote service: an HTTP server on 127.0.0.1 with a free port that records
// every request and answers each route with the status, delay and body the test chose; a reply
// can also be held until the test lets it go.
// Thread-safe; stops cleanly (also while a delayed reply is pending).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tessaroke::testing {

struct RecordedRequest {
    std::string method;
    std::string path;                                 // without the query
    std::string target;                               // the request target as sent: path and raw query
    std::multimap<std::string, std::string> query;    // decoded query parameters
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The first value of a header (name in any case), or none.
    std::optional<std::string> header(std::string name) const;
    std::optional<std::string> param(const std::string& name) const;
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // waited before answering
    bool held = false;                   // not answered until release_held() (or stop)
};

// The account the service signs the browser in as.
struct ServiceAccount {
    std::string key;
    std::string tenant_id;
    std::string tenant_name;
    std::string user_json;  // the `user` member of the /auth/session reply, as JSON text
    bool echoes_state = true;  // the sign-in page passes the request's `state` back
};

class RemoteService {
public:
    // Starts listening at once; throws when no port can be bound.
    RemoteService();
    ~RemoteService();
    RemoteService(const RemoteService&) = delete;
    RemoteService& operator=(const RemoteService&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    int port() const { return port_; }

    // The reply for every later request to `method` `path` once the queued ones are used up.
    void set_reply(const std::string& method, const std::string& path, CannedReply reply);
    // GET /auth/desktop then redirects to its `redirect_uri` with the account's key and tenant and
    // the request's `state`, as a sign-in page does once the user agrees; GET /auth/session
    // answers {"user": …} to that key as bearer token and 401 to anything else. Canned replies
    // for these routes come first.
    void sign_in_as(ServiceAccount account);

    // Replies used once each, in order, before the route's standing reply.
    void queue_replies(const std::string& method, const std::string& path, std::vector<CannedReply> replies);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    // Requests being answered right now, and the most there ever were at once.
    std::size_t in_flight() const;
    std::size_t max_in_flight() const;
    // Waits until at least `count` requests have arrived (true) or the time is up (false).
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Lets every reply held so far go out.
    void release_held();

    void stop();

private:
    CannedReply reply_for(const std::string& method, const std::string& path);
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type;
        std::optional<std::string> location;
    };
    Answer handle(const RecordedRequest& request);
    std::optional<Answer> account_answer(const RecordedRequest& request) const;

    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;
    std::map<std::pair<std::string, std::string>, std::deque<CannedReply>> queued_;
    std::map<std::pair<std::string, std::string>, CannedReply> standing_;
    std::size_t in_flight_ = 0;
    std::size_t max_in_flight_ = 0;
    std::size_t releases_ = 0;
    std::optional<ServiceAccount> account_;
};

}  // namespace tessaroke::testing
