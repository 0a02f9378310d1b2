/*
 * Checks when an HTTP reply to an upload counts as a success, beyond its status code. Each case
 * starts a RawReply server on the loopback address, sends one request to it with post_json, and
 * passes the reply to check_reported_success. The replies are raw bytes, so a case can promise
 * more body than it sends. All cases carry a 2xx status, so the verdict depends on the body and on
 * whether it arrived whole.
 */
#include "upload_queue/upload/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fd.h"

namespace tessaroke::upload_queue::upload::http {
namespace {

// One connection on 127.0.0.1 answered with exactly `bytes`, then closed: replies that an HTTP
// library would never send, such as a status line and headers with half a body.
class RawReply {
public:
    // Port 0 lets the system pick a free port, which getsockname then reads back for url(). The
    // socket is already listening when the thread starts, so a client may connect before accept is
    // reached.
    explicit RawReply(std::string bytes) : bytes_(std::move(bytes)) {
        listener_ = common::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(listener_.get(), 1), 0);
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this] { answer_once(); });
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

private:
    void answer_once() {
        const common::UniqueFd client(accept(listener_.get(), nullptr, nullptr));
        if (!client) {
            return;
        }
        // Read the request head and as much of the body as arrives at once; its content is not judged.
        std::string request;
        char buffer[4096];
        // Loops because the request head may arrive in several pieces; the blank line marks its
        // end. If the client closes or the read fails first, no reply is sent.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = read(client.get(), buffer, sizeof(buffer));
            if (got <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        (void)!write(client.get(), bytes_.data(), bytes_.size());
        // Ends the stream right after the bytes, so a client still waiting for promised body data
        // sees the end of the connection and not a stall.
        shutdown(client.get(), SHUT_RDWR);
    }

    std::string bytes_;
    common::UniqueFd listener_;
    std::uint16_t port_ = 0;
    // Declared last so that it is destroyed first: the join finishes before the listener and the
    // bytes it uses go away. The join also waits for accept, so each server needs one connection.
    std::jthread thread_;
};

// Takes the length from the body, so these replies are always whole and test only what the body
// says.
std::string ok_with(std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// The cut reply promises 40 bytes and sends 6, yet post_json still returns it with status 200, so
// the later check has to reject it. Bodies that are not JSON, or are broken JSON, leave the status
// to decide.
TEST(ReportedSuccess, OnlyAWholeReplyThatDoesNotSayOtherwiseCounts) {
    const struct {
        const char* name;
        std::string reply;
        bool success;
    } cases[] = {
        {"cut after the status line", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"succ", false},
        {"says no success", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"success\":false}", false},
        {"says success", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"success\":true}", true},
        {"another JSON body", "HTTP/1.1 201 Created\r\nContent-Length: 9\r\n\r\n{\"id\":12}", true},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true},
        {"plain text", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"no success as text", ok_with(R"({"success":"false"})"), false},
        {"success as text", ok_with(R"({"success":"true"})"), true},
        {"no success as null", ok_with(R"({"success":null})"), false},
        {"the last of two names wins", ok_with(R"({"success": true, "success": false})"), false},
        {"the last of two names wins either way", ok_with(R"({"success": false, "success": true})"), true},
        {"text after the value", ok_with(R"({"success": false} x)"), false},
        {"in an array", ok_with(R"([{"success": true}, {"success": false}])"), false},
        {"an array of successes", ok_with(R"([{"success": true}])"), true},
        {"a nested member is not the reply's", ok_with(R"({"item":{"success":false},"success":true})"), true},
        {"broken JSON is not judged", ok_with(R"({"success": false,)"), true},
    };
    for (const auto& c : cases) {
        const RawReply server(c.reply);
        const auto reply = post_json(server.url(), "key", "{}", {.connect = std::chrono::seconds(5), .total = std::chrono::seconds(5)});
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
        EXPECT_TRUE(is_success(reply->status)) << c.name;
        const auto reported = check_reported_success(*reply);
        EXPECT_EQ(reported.has_value(), c.success) << c.name << ": " << (reported ? "" : reported.error());
    }
}

}  // namespace
}  // namespace tessaroke::upload_queue::upload::http
