#include "shell/browser_server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tessaroke::shell {
namespace {

constexpr std::size_t kMaxQueuedEvents = 10000;  // a stalled page loses its oldest events, not our memory
constexpr auto kKeepAlive = std::chrono::seconds(15);

struct Client {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool closed = false;
};

class EventHub {
public:
    std::shared_ptr<Client> add() {
        auto client = std::make_shared<Client>();
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        return client;
    }

    void remove(const std::shared_ptr<Client>& client) {
        std::lock_guard lock(mutex_);
        std::erase(clients_, client);
    }

    void publish(const std::string& event, const std::string& payload_json) {
        const std::string frame = fmt::format("event: {}\ndata: {}\n\n", event, payload_json);
        std::vector<std::shared_ptr<Client>> targets;
        {
            std::lock_guard lock(mutex_);
            targets = clients_;
        }
        for (const auto& client : targets) {
            {
                std::lock_guard lock(client->mutex);
                if (client->queue.size() >= kMaxQueuedEvents) {
                    client->queue.pop_front();
                }
                client->queue.push_back(frame);
            }
            client->ready.notify_one();
        }
    }

    void close_all() {
        std::vector<std::shared_ptr<Client>> targets;
        {
            std::lock_guard lock(mutex_);
            targets = clients_;
        }
        for (const auto& client : targets) {
            {
                std::lock_guard lock(client->mutex);
                client->closed = true;
            }
            client->ready.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Client>> clients_;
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

std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return {};
    }
    std::string token;
    for (const unsigned char b : bytes) {
        token += fmt::format("{:02x}", b);
    }
    return token;
}

bool same_secret(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

void reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

}  // namespace

struct BrowserServer::Impl {
    AppHandle app;
    std::string token;
    std::uint16_t port = 0;
    std::string host;  // "127.0.0.1:PORT": the only Host (and origin) that is served
    httplib::Server server;
    std::thread listener;
    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();

    explicit Impl(AppHandle handle) : app(std::move(handle)) {}

    void routes() {
        // A page on any other origin, or a name that merely resolves to us, gets nothing.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const bool host_ok = req.get_header_value("Host") == host;
            const bool origin_ok = !req.has_header("Origin") || req.get_header_value("Origin") == "http://" + host;
            if (!host_ok || !origin_ok) {
                reply_json(res, 403, "request refused: not from the loopback address");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        server.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });

        server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
            if (!same_secret(req.get_param_value("token"), token)) {
                reply_json(res, 401, "invalid token");
                return;
            }
            auto client = hub->add();
            res.set_header("Cache-Control", "no-cache");
            res.set_chunked_content_provider(
                "text/event-stream",
                [client, first = true](std::size_t, httplib::DataSink& sink) mutable {
                    if (first) {
                        first = false;
                        return sink.write(": connected\n\n", 13);
                    }
                    std::unique_lock lock(client->mutex);
                    client->ready.wait_for(lock, kKeepAlive, [&] { return !client->queue.empty() || client->closed; });
                    if (client->closed) {
                        lock.unlock();
                        sink.done();
                        return true;
                    }
                    std::string out;
                    if (client->queue.empty()) {
                        out = ": keep-alive\n\n";
                    }
                    while (!client->queue.empty()) {
                        out += std::move(client->queue.front());
                        client->queue.pop_front();
                    }
                    lock.unlock();
                    return sink.write(out.data(), out.size());
                },
                [hub = hub, client](bool) { hub->remove(client); });
        });

        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::string_view target = req.target;
            target = target.substr(0, target.find_first_of("?#"));
            auto response = app.context().assets.serve(target);
            if (!response) {
                reply_json(res, 404, response.error());
                return;
            }
            res.set_content(std::move(response->body), response->content_type);
        });
    }

    void invoke(const httplib::Request& req, httplib::Response& res) {
        if (!same_secret(req.get_header_value("X-Tessaroke-Token"), token)) {
            reply_json(res, 401, "invalid token");
            return;
        }
        Invocation call;
        call.command = req.matches[1];
        call.window_label = "main";
        call.webview_label = "main";
        call.local_origin = true;
        if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
            call.bytes_payload = true;
            call.args = Json(nullptr);
        } else if (!req.body.empty()) {
            call.args = Json::parse(req.body, nullptr, false);
            if (call.args.is_discarded()) {
                reply_json(res, 400, "invalid JSON in the request body");
                return;
            }
        }
        auto promise = std::make_shared<std::promise<InvokeResult>>();
        auto future = promise->get_future();
        app.invoke(std::move(call), Responder([promise](InvokeResult result) { promise->set_value(std::move(result)); }));
        InvokeResult result = future.get();
        if (result) {
            reply_json(res, 200, *result);
        } else {
            reply_json(res, 400, result.error());
        }
    }
};

BrowserServer::BrowserServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() { stop(); }

Result<std::unique_ptr<BrowserServer>> BrowserServer::start(const AppHandle& app, std::uint16_t port) {
    auto impl = std::make_unique<Impl>(app);
    impl->token = random_token();
    if (impl->token.empty()) {
        return fail("Browser mode: could not generate a token");
    }
    // Every page keeps an event stream open, so allow more connections than the default pool.
    impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    impl->routes();
    int bound = port == 0 ? impl->server.bind_to_any_port("127.0.0.1")
                          : (impl->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        return fail(fmt::format("Browser mode: cannot listen on 127.0.0.1:{}", port));
    }
    impl->port = static_cast<std::uint16_t>(bound);
    impl->host = fmt::format("127.0.0.1:{}", impl->port);
    impl->listener = std::thread([server = &impl->server] { server->listen_after_bind(); });
    return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

std::shared_ptr<Window> BrowserServer::window_for(const std::string& label) {
    return std::make_shared<BrowserWindow>(label, impl_->hub);
}

std::string BrowserServer::url() const {
    return fmt::format("http://{}/?token={}", impl_->host, impl_->token);
}

std::uint16_t BrowserServer::port() const { return impl_->port; }

void BrowserServer::stop() {
    if (!impl_ || !impl_->listener.joinable()) {
        return;
    }
    impl_->hub->close_all();
    impl_->server.stop();
    impl_->listener.join();
}

}  // namespace tessaroke::shell
