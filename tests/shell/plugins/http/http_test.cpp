#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/curl.h"
#include "shell/plugins/http/http.h"
#include "support/test_app.h"
#include "support/tls_server.h"

namespace tessaroke {
namespace {

using json = shell::Json;
using namespace std::chrono_literals;

constexpr auto kReplyBound = 20s;

// Every network wait is bounded: a hung reply fails the test instead of the run.
shell::InvokeResult call(const shell::AppHandle& app, std::string command, json args) {
    shell::Invocation invocation;
    invocation.command = "plugin:http|" + std::move(command);
    invocation.args = std::move(args);
    invocation.window_label = invocation.webview_label = "main";
    invocation.local_origin = true;
    auto promise = std::make_shared<std::promise<shell::InvokeResult>>();
    auto future = promise->get_future();
    app.invoke(std::move(invocation),
               shell::Responder([promise](shell::InvokeResult r) { promise->set_value(std::move(r)); }));
    if (future.wait_for(kReplyBound) != std::future_status::ready) {
        ADD_FAILURE() << "no reply within the bound";
        return std::unexpected(json("timed out"));
    }
    return future.get();
}

json request(std::string url, std::string method = "GET", json headers = json::array(), json data = nullptr) {
    return {{"clientConfig", {{"method", method}, {"url", url}, {"headers", headers}, {"data", data}}}};
}

std::string error_text(const shell::InvokeResult& reply) {
    return reply ? std::string("<no error>") : reply.error().get<std::string>();
}

// The application with the HTTP module only, its allow-list on loopback test servers.
struct Fixture {
    explicit Fixture(std::string allowed_host, std::string second_host,
                     std::chrono::milliseconds idle_timeout = shell::plugins::http::kIdleTimeout) {
        common::curl_trust_test_authority(testing::test_certificates().ca_file);
        auto context = std::make_shared<shell::AppContext>(*testing::test_context());
        shell::acl::HostNames hosts{.install_host = allowed_host, .anthropic = second_host,
                                    .google = "generativelanguage.invalid", .openai = "api.openai.invalid"};
        auto access = shell::acl::resolve_main_capability(hosts);
        if (!access) throw std::runtime_error(access.error());
        context->access = std::move(*access);
        shell::Builder builder;
        builder.plugin(std::make_unique<shell::plugins::http::HttpPlugin>(idle_timeout));
        app.emplace(builder.build(std::move(context)));
    }
    ~Fixture() { common::curl_trust_test_authority(std::nullopt); }

    shell::AppHandle handle() const { return app->handle(); }

    // fetch then fetch_send; the reply of the send, with the request id.
    std::pair<std::uint32_t, shell::InvokeResult> send(json args) const {
        auto rid = call(handle(), "fetch", std::move(args));
        if (!rid) return {0, rid};
        const auto id = rid->get<std::uint32_t>();
        return {id, call(handle(), "fetch_send", {{"rid", id}})};
    }

    // Reads the body to its end as the page does, one chunk per call.
    Result<std::string> read_all(std::uint32_t rid, int* chunks = nullptr) const {
        std::string body;
        for (int n = 1;; ++n) {
            auto chunk = call(handle(), "fetch_read_body", {{"rid", rid}});
            if (!chunk) return fail(chunk.error().get<std::string>());
            body += common::base64_decode(chunk->at("data").get<std::string>()).value();
            if (chunk->at("done").get<bool>()) {
                if (chunks) *chunks = n;
                return body;
            }
        }
    }

    std::optional<shell::App> app;
};

// A plain server that only counts: no refused request may reach it.
struct CountingServer {
    CountingServer() {
        server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.status = 200;
            return httplib::Server::HandlerResponse::Handled;
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~CountingServer() {
        server.stop();
        thread.join();
    }
    httplib::Server server;
    std::atomic<int> requests{0};
    int port = 0;
    std::thread thread;
};

TEST(HttpScope, OnlyHttpsUrlsOnAllowedHostsGetARequest) {
    CountingServer plain;
    const std::string allowed = "127.0.0.1:" + std::to_string(plain.port);
    const Fixture f(allowed, "localhost:" + std::to_string(plain.port));
    const struct {
        const char* name;
        std::string url;
        bool allowed;
        std::string shown = {};  // the address as the error names it, when not the URL itself
    } cases[] = {
        {"allowed host, root", "https://" + allowed + "/", true},
        {"allowed host, any path and query", "https://" + allowed + "/v1/models/x:generate?alt=sse", true},
        {"second allowed host", "https://localhost:" + std::to_string(plain.port) + "/v1/messages", true},
        {"http on an allowed host", "http://" + allowed + "/v1/models", false},
        {"another host", "https://127.0.0.2:" + std::to_string(plain.port) + "/", false},
        {"allowed host on another port", "https://127.0.0.1:1/", false},
        {"user information before the host", "https://evil@" + allowed + "/", false, "https://" + allowed + "/"},
        {"not a URL", "api.openai.invalid/v1", false},
    };
    for (const auto& c : cases) {
        const auto reply = call(f.handle(), "fetch", request(c.url));
        EXPECT_EQ(reply.has_value(), c.allowed) << c.name << ": " << error_text(reply);
        if (!c.allowed) {
            EXPECT_EQ(error_text(reply), std::string(shell::plugins::http::kNotAllowedText) + (c.shown.empty() ? c.url : c.shown))
                << c.name;
        }
    }
    EXPECT_EQ(plain.requests.load(), 0);

    // A refused address is named without what could carry a key.
    const auto refused = call(f.handle(), "fetch", request("https://other.invalid/v1beta/models?key=SECRET#frag"));
    EXPECT_EQ(error_text(refused), "url not allowed on the configured scope: https://other.invalid/v1beta/models");
    const auto with_user = call(f.handle(), "fetch", request("https://me:SECRET@other.invalid/x"));
    EXPECT_EQ(error_text(with_user), "url not allowed on the configured scope: https://other.invalid/x");
}

TEST(HttpScope, AnotherWindowOrAnOutsidePageIsRefusedByTheAccessList) {
    const Fixture f("127.0.0.1:1", "localhost:1");
    for (const auto& [window, local] : {std::pair{"other", true}, std::pair{"main", false}}) {
        const auto reply = testing::invoke_and_wait(f.handle(), "plugin:http|fetch", request("https://127.0.0.1:1/"),
                                                    window, local);
        EXPECT_EQ(error_text(reply), "Command plugin:http|fetch not allowed by ACL");
    }
}

TEST(HttpFetch, SendsMethodHeadersAndBodyAndAnswersTheResponseHead) {
    testing::TlsServer server([](httplib::SSLServer& s) {
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_header("X-Seen-Key", req.get_header_value("x-api-key"));
            res.set_content(req.method + " " + req.body, "text/plain");
        });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://elsewhere.invalid/"); });
    });
    const Fixture f(server.host(), "localhost:1");

    const auto [rid, head] = f.send(request(server.url("/echo"), "post", json::array({json::array({"x-api-key", "k-1"})}),
                                            common::base64_encode("{\"a\":1}")));
    ASSERT_TRUE(head) << error_text(head);
    EXPECT_EQ(head->at("status"), 201);
    EXPECT_EQ(head->at("statusText"), "Created");
    EXPECT_EQ(head->at("url"), server.url("/echo"));
    EXPECT_EQ(head->at("rid"), rid);
    EXPECT_NE(std::find(head->at("headers").begin(), head->at("headers").end(), json::array({"x-seen-key", "k-1"})),
              head->at("headers").end())
        << head->at("headers").dump();
    EXPECT_EQ(f.read_all(rid).value(), "POST {\"a\":1}");

    // No body and no redirect followed: the page sees what the server said.
    const auto [empty_rid, empty] = f.send(request(server.url("/empty")));
    ASSERT_TRUE(empty) << error_text(empty);
    EXPECT_EQ(empty->at("status"), 204);
    EXPECT_EQ(f.read_all(empty_rid).value(), "");
    const auto [moved_rid, moved] = f.send(request(server.url("/moved")));
    ASSERT_TRUE(moved) << error_text(moved);
    EXPECT_EQ(moved->at("status"), 302);
    EXPECT_EQ(f.read_all(moved_rid).value(), "");

    // A finished request is gone: reading again is an error, cancelling it is harmless.
    EXPECT_EQ(error_text(call(f.handle(), "fetch_read_body", {{"rid", rid}})),
              fmt::format("no open HTTP request with id {}", rid));
    EXPECT_TRUE(call(f.handle(), "fetch_cancel", {{"rid", rid}}));
}

TEST(HttpFetch, BodyArrivesInBoundedChunksAsThePageReads) {
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    testing::TlsServer server([&](httplib::SSLServer& s) {
        s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(big.size(), "application/octet-stream",
                                     [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(big.data() + offset, std::min<std::size_t>(length, 10'000));
                                     });
        });
    });
    const Fixture f(server.host(), "localhost:1");
    const auto [rid, head] = f.send(request(server.url("/big")));
    ASSERT_TRUE(head) << error_text(head);
    int chunks = 0;
    const auto body = f.read_all(rid, &chunks);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size(), big.size());
    EXPECT_TRUE(*body == big);
    EXPECT_GE(chunks, 16);  // no chunk above 64 KiB
}

// The server sends a first part, then waits until the client goes away or the test ends.
struct StallingServer {
    StallingServer()
        : server([this](httplib::SSLServer& s) {
              s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
                  // Not a type the server would compress: compressed output would be held back.
                  res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                      if (!sent_first) {
                          sent_first = true;
                          return sink.write(std::string(16 * 1024, 'a').data(), 16 * 1024);
                      }
                      for (int i = 0; i < 400 && !release; ++i) {
                          if (!sink.is_writable()) break;
                          std::this_thread::sleep_for(25ms);
                          // A short write probes whether the client is still there.
                          if (!sink.write("b", 1)) break;
                      }
                      client_gone = true;
                      return false;
                  });
              });
              s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
                  res.set_content_provider(100'000, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                      if (offset > 0) return false;  // ends the exchange 90 000 bytes early
                      return sink.write(std::string(10'000, 'c').data(), 10'000);
                  });
              });
          }) {}
    ~StallingServer() { release = true; }

    std::atomic<bool> sent_first{false}, release{false}, client_gone{false};
    testing::TlsServer server;
};

TEST(HttpFetch, CancelMidBodyEndsTheTransferAndItsConnection) {
    StallingServer stalling;
    const Fixture f(stalling.server.host(), "localhost:1");
    const auto [rid, head] = f.send(request(stalling.server.url("/stall")));
    ASSERT_TRUE(head) << error_text(head);
    const auto first = call(f.handle(), "fetch_read_body", {{"rid", rid}});
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_FALSE(first->at("done").get<bool>());

    // A read waiting for more is woken by the cancel.
    auto pending = std::async(std::launch::async, [&] {
        for (;;) {
            auto chunk = call(f.handle(), "fetch_read_body", {{"rid", rid}});
            if (!chunk) return error_text(chunk);
            if (chunk->at("done").get<bool>()) return std::string("done");
        }
    });
    EXPECT_TRUE(call(f.handle(), "fetch_cancel", {{"rid", rid}}));
    ASSERT_EQ(pending.wait_for(kReplyBound), std::future_status::ready);
    const std::string ended = pending.get();
    EXPECT_TRUE(ended == "request cancelled" || ended == fmt::format("no open HTTP request with id {}", rid)) << ended;
    for (int i = 0; i < 400 && !stalling.client_gone; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(stalling.client_gone.load());
    EXPECT_FALSE(call(f.handle(), "fetch_send", {{"rid", rid}}));

    // Cancelled before it was sent: nothing goes out.
    const auto unsent = call(f.handle(), "fetch", request(stalling.server.url("/stall")));
    ASSERT_TRUE(unsent);
    EXPECT_TRUE(call(f.handle(), "fetch_cancel", {{"rid", *unsent}}));
    EXPECT_FALSE(call(f.handle(), "fetch_send", {{"rid", *unsent}}));
}

TEST(HttpFetch, RequestsThePageLetGoOfGiveTheirSlotsBack) {
    testing::TlsServer server([](httplib::SSLServer& s) {
        s.Get("/body", [](const httplib::Request&, httplib::Response& res) { res.set_content("unread", "text/plain"); });
    });
    const Fixture f(server.host(), "localhost:1", 1500ms);
    // One sent whose body is never read, the rest planned and never sent: every slot is taken.
    const auto [sent, head] = f.send(request(server.url("/body")));
    ASSERT_TRUE(head) << error_text(head);
    std::vector<std::uint32_t> planned;
    for (int i = 1; i < 64; ++i) {
        const auto rid = call(f.handle(), "fetch", request(server.url("/body")));
        ASSERT_TRUE(rid) << i << ": " << error_text(rid);
        planned.push_back(rid->get<std::uint32_t>());
    }
    EXPECT_EQ(error_text(call(f.handle(), "fetch", request(server.url("/body")))), "too many open HTTP requests");

    // A request in use stays: the page reading it touches it.
    std::this_thread::sleep_for(1000ms);
    const auto kept = planned.back();
    EXPECT_TRUE(call(f.handle(), "fetch_send", {{"rid", kept}}));
    std::this_thread::sleep_for(1000ms);
    const auto fresh = f.send(request(server.url("/body")));
    ASSERT_TRUE(fresh.second) << error_text(fresh.second);
    EXPECT_EQ(f.read_all(fresh.first).value(), "unread");
    EXPECT_EQ(f.read_all(kept).value(), "unread");
    EXPECT_EQ(error_text(call(f.handle(), "fetch_read_body", {{"rid", sent}})), fmt::format("no open HTTP request with id {}", sent));
    EXPECT_EQ(error_text(call(f.handle(), "fetch_send", {{"rid", planned.front()}})),
              fmt::format("no open HTTP request with id {}", planned.front()));
}

TEST(HttpFetch, ABodyThatEndsEarlyIsAnErrorNotASuccess) {
    StallingServer stalling;
    const Fixture f(stalling.server.host(), "localhost:1");
    const auto [rid, head] = f.send(request(stalling.server.url("/short")));
    ASSERT_TRUE(head) << error_text(head);
    const auto body = f.read_all(rid);
    EXPECT_FALSE(body) << "read " << body.value_or("").size() << " bytes as complete";
}

TEST(HttpFetch, ACertificateFromAnUntrustedAuthorityIsRefused) {
    testing::TlsServer server([](httplib::SSLServer& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    });
    const Fixture f(server.host(), "localhost:1");
    common::curl_trust_test_authority(std::nullopt);
    const auto [rid, head] = f.send(request(server.url("/")));
    EXPECT_FALSE(head);
    EXPECT_FALSE(call(f.handle(), "fetch_read_body", {{"rid", rid}}));
}

TEST(HttpFetch, MalformedRequestsAreRefusedWithoutShowingHeaderValues) {
    const Fixture f("127.0.0.1:1", "localhost:1");
    const std::string url = "https://127.0.0.1:1/";
    const struct {
        const char* name;
        std::string command;
        json args;
        std::string error;
    } cases[] = {
        {"no client config", "fetch", json::object(), "invalid args `clientConfig` for command `plugin:http|fetch`: expected an object"},
        {"method with a space", "fetch", request(url, "GE T"), "invalid args `clientConfig.method` for command `plugin:http|fetch`: expected an HTTP method"},
        {"tunnel method", "fetch", request(url, "CONNECT"), "method not allowed: CONNECT"},
        {"header value with a line break", "fetch", request(url, "GET", json::array({json::array({"x-api-key", "SECRET\r\nX-Evil: 1"})})), "invalid value for header x-api-key"},
        {"header name with a colon", "fetch", request(url, "GET", json::array({json::array({"a:b", "v"})})), "invalid header name"},
        {"header the transfer decides", "fetch", request(url, "GET", json::array({json::array({"Host", "elsewhere"})})), "header not allowed: Host"},
        {"headers not pairs", "fetch", request(url, "GET", json::array({"x"})), "invalid args `clientConfig.headers` for command `plugin:http|fetch`: expected a list of [name, value] pairs"},
        {"body not base64", "fetch", request(url, "POST", json::array(), "a=b"), "invalid request body: invalid base64: length is not a multiple of 4"},
        {"no request id", "fetch_send", json::object(), "invalid args `rid` for command `plugin:http|fetch_send`: expected a request id"},
        {"unknown request id", "fetch_send", {{"rid", 999}}, "no open HTTP request with id 999"},
        {"read before send", "fetch_read_body", {{"rid", 998}}, "no open HTTP request with id 998"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(call(f.handle(), c.command, c.args)), c.error) << c.name;
    }
}

TEST(Base64, DecodesOnlyStrictText) {
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"+/8=", "\xfb\xff"},
        {"YQ", std::nullopt}, {"YQ=a", std::nullopt}, {"Y Q=", std::nullopt}, {"YR==", std::nullopt},
        {"YQ==YQ==", std::nullopt}, {"YWJj\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = common::base64_decode(c.text);
        EXPECT_EQ(decoded ? std::optional(*decoded) : std::nullopt, c.bytes) << c.text;
        if (c.bytes) {
            EXPECT_EQ(common::base64_encode(*c.bytes), c.text);
        }
    }
}

}  // namespace
}  // namespace tessaroke
