#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "shell/assets.h"
#include "shell/browser_server.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/loopback_client.h"
#include "support/test_app.h"

namespace tessaroke {
namespace {

using json = shell::Json;

using testing::Client;
using testing::Response;

struct Server {
    shell::App app;
    std::unique_ptr<shell::BrowserServer> server;

    std::uint16_t port() const { return server->port(); }
    std::string host() const { return fmt::format("127.0.0.1:{}", port()); }

    // The head of a command request announcing `length` body bytes.
    std::string post_head(std::string_view command, std::size_t length, std::string_view extra = {}) const {
        return fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: {}\r\nX-Tessaroke-Token: {}\r\n{}Content-Length: {}\r\n\r\n",
                           command, host(), server->token(), extra, length);
    }
    std::string post(std::string_view command, std::string_view body, std::string_view extra = {}) const {
        return post_head(command, body.size(), extra) + std::string(body);
    }

    Response ask(const std::string& request) const {
        Client client(port());
        EXPECT_TRUE(client.connected());
        client.send_text(request);
        return client.response();
    }

    Response version() const { return ask(post("plugin%3Aapp%7Cversion", "{}")); }
};

std::unique_ptr<Server> start_server(const shell::BrowserLimits& limits = {},
                                     shell::InvokeHandler handler = commands::dispatch_command) {
    shell::Builder builder;
    builder.invoke_handler(std::move(handler));
    auto s = std::make_unique<Server>(Server{builder.build(testing::test_context()), nullptr});
    auto started = shell::BrowserServer::start(s->app.handle(), 0, limits);
    if (!started) {
        ADD_FAILURE() << started.error();
        return nullptr;
    }
    s->server = std::move(*started);
    s->app.add_window(s->server->window_for("main"));
    return s;
}

std::string json_text(const json& value) { return value.dump(); }

TEST(InvokeArgs, ReadStrictly) {
    const struct {
        const char* text;
        std::optional<json> args;
        const char* error;
    } cases[] = {
        {R"({"path":"/"})", json{{"path", "/"}}, ""},
        {R"({"path":"/","path":"/tmp"})", {}, "invalid args `path` for command `cmd`: duplicate field `path`"},
        {R"({"a":{"b":1,"b":2}})", {}, "invalid args `a` for command `cmd`: duplicate field `b`"},
        {R"({"x":1,"a":[{"c":{"b":1,"b":2}}]})", {}, "invalid args `a` for command `cmd`: duplicate field `b`"},
        {R"({"path":"/"} x)", {}, "invalid JSON in the request body"},
        {R"({"path":)", {}, "invalid JSON in the request body"},
    };
    for (const auto& c : cases) {
        const auto read = shell::read_invoke_args("cmd", c.text);
        if (c.args) {
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.args) << c.text;
        } else {
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_EQ(read.error(), c.error) << c.text;
        }
    }
}

// A folder where the token is kept (made by hand, say) is replaced by the token's file, so the
// next start can take the address again.
TEST(BrowserServer, AFolderWhereTheTokenIsKeptIsReplaced) {
    const testing::TempHome home;
    const std::filesystem::path port_memory = home.data() / "browser-port";
    const std::filesystem::path token_memory = shell::token_memory_beside(port_memory);
    std::filesystem::create_directories(token_memory / "inner");
    shell::Builder builder;
    shell::App app = builder.build(testing::test_context());
    auto started = shell::start_browser_server(app.handle(), 0, port_memory);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(token_memory));
    EXPECT_EQ(testing::read_file(token_memory), (*started)->token() + "\n");
    (*started)->stop();
}

TEST(BrowserServer, AnswersAsTheProtocolSays) {
    const auto s = start_server();
    ASSERT_TRUE(s);
    const std::string host = s->host();
    const std::string token = s->server->token();
    const auto raw = [&](std::string_view head, std::string_view body = {}) {
        return fmt::format("{}\r\nContent-Length: {}\r\n\r\n{}", head, body.size(), body);
    };
    const struct {
        const char* name;
        std::string request;
        int status;
        std::optional<std::string> body;
    } cases[] = {
        {"module command, key percent-encoded", s->post("plugin%3Aapp%7Cversion", "{}"), 200, R"("0.1.45")"},
        {"application command", s->post("check_directory_exists", R"({"path":"/"})"), 200, "true"},
        {"key given twice", s->post("check_directory_exists", R"({"path":"/","path":"/nope"})"), 400,
         json_text(shell::read_invoke_args("check_directory_exists", R"({"path":"/","path":"/nope"})").error())},
        {"malformed body", s->post("check_directory_exists", R"({"path")"), 400,
         R"("invalid JSON in the request body")"},
        {"unknown command", s->post("nope", "{}"), 400, R"("Command nope not found")"},
        {"no token", raw(fmt::format("POST /ipc/plugin%3Aapp%7Cversion HTTP/1.1\r\nHost: {}", host), "{}"), 401, {}},
        {"wrong token",
         raw(fmt::format("POST /ipc/plugin%3Aapp%7Cversion HTTP/1.1\r\nHost: {}\r\nX-Tessaroke-Token: {}x", host, token),
             "{}"),
         401, {}},
        {"token given twice",
         raw(fmt::format("POST /ipc/nope HTTP/1.1\r\nHost: {0}\r\nX-Tessaroke-Token: {1}\r\nX-Tessaroke-Token: {1}",
                         host, token),
             "{}"),
         401, {}},
        {"other host", raw(fmt::format("GET / HTTP/1.1\r\nHost: localhost:{}", s->port())), 403, {}},
        {"no host", raw("GET / HTTP/1.1"), 403, {}},
        {"host given twice", raw(fmt::format("GET / HTTP/1.1\r\nHost: {0}\r\nHost: {0}", host)), 403, {}},
        {"foreign origin", s->post("nope", "{}", "Origin: http://example.test\r\n"), 403, {}},
        {"own origin", s->post("nope", "{}", fmt::format("Origin: http://{}\r\n", host)), 400,
         R"("Command nope not found")"},
        {"chunked body", s->post("nope", "", "Transfer-Encoding: chunked\r\n"), 411, {}},
        {"malformed length",
         fmt::format("POST /ipc/nope HTTP/1.1\r\nHost: {}\r\nX-Tessaroke-Token: {}\r\nContent-Length: 2x\r\n\r\n{{}}",
                     host, token),
         400, {}},
        {"malformed request line", "NONSENSE\r\n\r\n", 400, {}},
        {"asset", raw(fmt::format("GET /index.html HTTP/1.1\r\nHost: {}", host)), 200, {}},
        {"events without a token", raw(fmt::format("GET /events?token=x HTTP/1.1\r\nHost: {}", host)), 401, {}},
    };
    for (const auto& c : cases) {
        const Response r = s->ask(c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.body) {
            EXPECT_EQ(r.body, *c.body) << c.name;
        }
    }
    EXPECT_EQ(cases[2].body, R"("invalid args `path` for command `check_directory_exists`: duplicate field `path`")");
}

TEST(BrowserServer, RefusesBeforeReadingTheBody) {
    const auto s = start_server();
    ASSERT_TRUE(s);
    // Only the head is sent: the answer arrives although the gigabyte never does, so nothing waited for or kept it.
    const std::size_t gigabyte = std::size_t{1} << 30;
    const struct {
        const char* name;
        std::string head;
        int status;
    } cases[] = {
        {"over the cap", s->post_head("plugin%3Aapp%7Cversion", gigabyte), 413},
        {"no token", fmt::format("POST /ipc/nope HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", s->host(), gigabyte), 401},
    };
    for (const auto& c : cases) {
        Client client(s->port());
        ASSERT_TRUE(client.send_text(c.head));
        // Part of the body follows; the server drops it rather than resetting before its answer is read.
        client.send_text(std::string(256 * 1024, 'x'));
        EXPECT_EQ(client.response().status, c.status) << c.name;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    EXPECT_EQ(s->version().status, 200);
}

TEST(BrowserServer, CommandsAnswerWhileManyClientsAreIdleOrTrickle) {
    const auto s = start_server();
    ASSERT_TRUE(s);
    std::vector<std::unique_ptr<Client>> idle;
    std::vector<std::unique_ptr<Client>> trickling;
    for (int i = 0; i < 136; ++i) {
        idle.push_back(std::make_unique<Client>(s->port()));
    }
    for (int i = 0; i < 64; ++i) {
        trickling.push_back(std::make_unique<Client>(s->port()));
        trickling.back()->send_text(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", s->host()));
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& client : trickling) {
            client->send_text(fmt::format("X-Slow-{}: 1\r\n", round));
        }
        const Response r = s->version();
        EXPECT_EQ(r.status, 200) << "round " << round;
        EXPECT_EQ(r.body, R"("0.1.45")");
    }
}

// At the limit the oldest connection that never showed the token gives way, whether or not it
// holds part of a head; the page's own idle connection keeps its slot.
TEST(BrowserServer, AtTheConnectionLimitTheOldestStrangerGivesWayAndThePageKeepsItsOwn) {
    shell::BrowserLimits limits;
    limits.max_connections = 8;
    const auto s = start_server(limits);
    ASSERT_TRUE(s);
    Client page(s->port());
    ASSERT_TRUE(page.send_text(s->post("plugin%3Aapp%7Cversion", "{}")));
    EXPECT_EQ(page.response().status, 200);
    Client partial(s->port());
    const std::string head = fmt::format("GET /nothing-here HTTP/1.1\r\nHost: {}\r\n", s->host());
    ASSERT_TRUE(partial.send_text(head));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // read before the others arrive
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<Client>(s->port()));
    }
    EXPECT_EQ(s->version().status, 200);
    EXPECT_TRUE(partial.closed_by_server());
    // The page's connection and the younger strangers are still served.
    ASSERT_TRUE(page.send_text(s->post("plugin%3Aapp%7Cversion", "{}")));
    EXPECT_EQ(page.response().status, 200);
    ASSERT_TRUE(idle[0]->send_text(head + "\r\n"));
    EXPECT_NE(idle[0]->response().status, 0);
}

TEST(BrowserServer, AtTheConnectionLimitAStalledWriterGivesWay) {
    shell::BrowserLimits limits;
    limits.max_connections = 2;
    limits.reply_timeout = std::chrono::hours(1);  // so only giving way can serve the page
    const auto s = start_server(limits);
    ASSERT_TRUE(s);
    // Clients without the token that pipeline requests for the largest asset, far more than the
    // socket buffers hold, and never read the replies.
    const auto assets = shell::embedded_assets().assets;
    const auto largest = std::ranges::max_element(assets, {}, [](const auto& asset) { return asset.stored.size(); });
    ASSERT_NE(largest, assets.end());
    // Enough replies that a client still served reads far past what the socket buffers of a
    // closed one can hold (a few MiB on loopback).
    constexpr std::size_t kBuffered = 16 * 1024 * 1024;
    const std::size_t count = std::max<std::size_t>(256, 4 * kBuffered / largest->stored.size());
    std::string requests;
    for (std::size_t i = 0; i < count; ++i) {
        requests += fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", largest->path, s->host());
    }
    std::vector<std::unique_ptr<Client>> stalled;
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
        stalled.push_back(std::make_unique<Client>(s->port()));
        ASSERT_TRUE(stalled.back()->send_text(requests));
        // The first bytes of a reply: this one is being written, not waiting for its head.
        ASSERT_NE(stalled.back()->read_past("HTTP/1.1 200").find("HTTP/1.1 200"), std::string::npos);
    }
    EXPECT_EQ(s->version().status, 200);
    // Either may have taken bytes last: the server writes to both in the same turns of its loop,
    // and on a loaded machine their last writes come in any order.
    const bool first = stalled[0]->closed_within(kBuffered);
    EXPECT_TRUE(first || stalled[1]->closed_within(kBuffered)) << "a stalled writer gives way";
}

TEST(BrowserServer, ThePageKeepsItsShareOfCommandSlots) {
    shell::BrowserLimits limits;
    limits.max_commands = 4;
    limits.page_commands = 2;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto handler = [released](const shell::AppHandle& app, shell::Invocation& call, shell::Responder& reply) {
        if (call.command != "slow") {
            return commands::dispatch_command(app, call, reply);
        }
        std::thread([released, reply] {
            released.wait();
            reply(json("slow done"));
        }).detach();
        return true;
    };
    const auto s = start_server(limits, handler);
    ASSERT_TRUE(s);
    // Another local program holding the token fills every slot it may take, and more wait.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<Client>(s->port()));
        ASSERT_TRUE(slow.back()->send_text(s->post("slow", "{}")));
    }
    // The page's own request (its Origin is this server) still finds a slot: the slow ones are
    // released only after its answer, which would otherwise never come.
    Client page(s->port());
    ASSERT_TRUE(page.send_text(s->post("plugin%3Aapp%7Cversion", "{}", fmt::format("Origin: http://{}\r\n", s->host()))));
    EXPECT_EQ(page.response().status, 200);
    release.set_value();
    for (auto& client : slow) {
        EXPECT_EQ(client->response().body, R"("slow done")");
    }
}

TEST(BrowserServer, SlowClientsAreCutAtTheWholeDeadline) {
    shell::BrowserLimits limits;
    limits.head_timeout = std::chrono::milliseconds(300);
    limits.body_timeout = std::chrono::milliseconds(300);
    const auto s = start_server(limits);
    ASSERT_TRUE(s);
    const struct {
        const char* name;
        std::string start;
        std::string drip;
    } cases[] = {
        {"head one line at a time", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", s->host()), "X-Slow: 1\r\n"},
        {"body one byte at a time", s->post_head("nope", 1000), " "},
    };
    for (const auto& c : cases) {
        Client client(s->port());
        ASSERT_TRUE(client.send_text(c.start));
        // Each piece comes well within the deadline, so only a deadline over the whole phase ends it.
        bool cut = false;
        for (int i = 0; i < 200 && !cut; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            cut = !client.send_text(c.drip);
        }
        EXPECT_TRUE(cut || client.closed_by_server()) << c.name;
    }
    EXPECT_EQ(s->version().status, 200);
}

TEST(BrowserServer, EventStreamsHoldNoCommandThreads) {
    const auto s = start_server();
    ASSERT_TRUE(s);
    const std::string open =
        fmt::format("GET /events?token={} HTTP/1.1\r\nHost: {}\r\n\r\n", s->server->token(), s->host());
    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < 40; ++i) {
        streams.push_back(std::make_unique<Client>(s->port()));
        ASSERT_TRUE(streams.back()->send_text(open));
        ASSERT_NE(streams.back()->read_past(": connected\n\n").find("text/event-stream"), std::string::npos);
    }
    EXPECT_EQ(s->version().status, 200);
    s->app.handle().emit("ping", json{{"n", 1}});
    for (auto& stream : streams) {
        EXPECT_NE(stream->read_past("}\n\n").find("event: ping\ndata: {\"n\":1}\n\n"), std::string::npos);
    }
}

TEST(BrowserServer, AStreamThatIsNotReadIsCut) {
    shell::BrowserLimits limits;
    limits.write_timeout = std::chrono::milliseconds(300);
    const auto s = start_server(limits);
    ASSERT_TRUE(s);
    Client stream(s->port());
    ASSERT_TRUE(stream.send_text(
        fmt::format("GET /events?token={} HTTP/1.1\r\nHost: {}\r\n\r\n", s->server->token(), s->host())));
    ASSERT_NE(stream.read_past(": connected\n\n").find("200 OK"), std::string::npos);
    // Far more than the socket buffers hold, so the server is left with bytes it cannot send.
    const json payload{{"text", std::string(64 * 1024, 'x')}};
    for (int i = 0; i < 400; ++i) {
        s->app.handle().emit("bulk", payload);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // well past the deadline, with room for a slow machine
    // Once cut, reading drains what was sent and then meets the end instead of more frames.
    EXPECT_TRUE(stream.closed_by_server());
    EXPECT_EQ(s->version().status, 200);
}

TEST(BrowserServer, OneConnectionCarriesRequestsInOrder) {
    shell::BrowserLimits limits;
    limits.max_commands = 1;  // later commands wait for a slot instead of being refused
    const auto s = start_server(limits);
    ASSERT_TRUE(s);
    Client client(s->port());
    ASSERT_TRUE(client.send_text(s->post("plugin%3Aapp%7Cversion", "{}") + s->post("nope", "{}") +
                                 s->post("check_directory_exists", R"({"path":"/"})")));
    const Response first = client.response();
    const Response second = client.response();
    const Response third = client.response();
    EXPECT_EQ(std::pair(first.status, first.body), std::pair(200, std::string(R"("0.1.45")")));
    EXPECT_EQ(std::pair(second.status, second.body), std::pair(400, std::string(R"("Command nope not found")")));
    EXPECT_EQ(std::pair(third.status, third.body), std::pair(200, std::string("true")));
}

// A file's text goes out in chunks as it is read: the client gets the JSON string the whole
// text would be written as, and the connection carries the next request after it.
TEST(BrowserServer, AFileReplyIsSentInChunksAsItIsRead) {
    const testing::TempHome home;
    // Over two read pieces, with quotes, escapes and characters of every length across the cuts.
    std::string text;
    while (text.size() < 2'500'000) {
        text += R"({"text":"a \"quoted\" path C:\\x and a tab\t", "say": "héllo — 日本 😀"})";
        text += '\n';
    }
    const auto file = home.root() / "long.jsonl";
    testing::write_file(file, text);
    const auto broken = home.root() / "broken.jsonl";
    testing::write_file(broken, text + "\xC3(" + text);  // not UTF-8 after the first pieces
    auto handler = [&](const shell::AppHandle& app, shell::Invocation& call, shell::Responder& reply) {
        if (call.command == "file" || call.command == "broken" || call.command == "gone") {
            reply(shell::file_text_json(call.command == "file" ? file : call.command == "broken" ? broken : home.root() / "none"));
            return true;
        }
        return commands::dispatch_command(app, call, reply);
    };
    const auto s = start_server({}, handler);
    ASSERT_TRUE(s);
    const std::string expected = json(text).dump();

    Client client(s->port());
    ASSERT_TRUE(client.send_text(s->post("file", "{}") + s->post("plugin%3Aapp%7Cversion", "{}")));
    const auto streamed = client.chunked_response();
    EXPECT_EQ(streamed.status, 200);
    EXPECT_TRUE(streamed.whole);
    EXPECT_TRUE(streamed.body == expected) << streamed.body.size() << " bytes against " << expected.size();
    EXPECT_EQ(client.response().body, R"("0.1.45")");
    EXPECT_TRUE(shell::reply_text(shell::file_text_json(file)) == expected);

    // HTTP/1.0 has no chunks: the reply runs to the end of the connection.
    Client old(s->port());
    ASSERT_TRUE(old.send_text(fmt::format("POST /ipc/file HTTP/1.0\r\nHost: {}\r\nX-Tessaroke-Token: {}\r\n"
                                          "Content-Length: 2\r\n\r\n{{}}",
                                          s->host(), s->server->token())));
    const std::string all = old.read_until([](const std::string&) { return false; });
    EXPECT_TRUE(all.ends_with("\r\n\r\n" + expected)) << all.substr(0, 200);

    // A file that cannot be read at all gets the error reply; one that fails later is cut short,
    // so the client cannot take it for the whole text.
    const Response gone = s->ask(s->post("gone", "{}"));
    EXPECT_EQ(gone.status, 400);
    EXPECT_NE(gone.body.find("No such file"), std::string::npos) << gone.body;
    Client cut(s->port());
    ASSERT_TRUE(cut.send_text(s->post("broken", "{}")));
    const auto partial = cut.chunked_response();
    EXPECT_EQ(partial.status, 200);
    EXPECT_FALSE(partial.whole);
    EXPECT_TRUE(cut.closed_by_server());
    EXPECT_FALSE(shell::read_file_text(shell::file_text_json(broken)).has_value());
}

}  // namespace
}  // namespace tessaroke
