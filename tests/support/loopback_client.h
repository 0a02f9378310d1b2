#pragma once
// A raw loopback client, so tests can send exactly the bytes a slow or hostile client would.
// It only ever connects to 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaroke::testing {

inline constexpr int kClientWaitMs = 10'000;  // bound on any one wait for the server; never a pass condition

struct Response {
    int status = 0;
    std::string body;
};

class Client {
public:
    explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    bool send_text(std::string_view text) {
        while (!text.empty()) {
            const ssize_t put = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (put <= 0) {
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(put));
        }
        return true;
    }

    // Reads until `done` says the bytes so far are enough, the peer closes, or the wait runs out.
    template <typename Done>
    std::string read_until(Done done) {
        while (!done(buffer_)) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kClientWaitMs) <= 0) {
                break;
            }
            char chunk[8192];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                peer_closed_ = true;
                break;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        return buffer_;
    }

    std::string read_past(std::string_view marker) {
        return read_until([&](const std::string& b) { return b.find(marker) != std::string::npos; });
    }

    // One reply with a Content-Length, taken off the front of what was read.
    Response response() {
        std::size_t total = 0;
        read_until([&](const std::string& b) {
            const auto end = b.find("\r\n\r\n");
            if (end == std::string::npos) {
                return false;
            }
            const auto at = b.find("Content-Length: ");
            const std::size_t length = at < end ? std::stoul(b.substr(at + 16)) : 0;
            total = end + 4 + length;
            return b.size() >= total;
        });
        Response r;
        if (total == 0 || buffer_.size() < total || !buffer_.starts_with("HTTP/1.1 ")) {
            return r;
        }
        r.status = std::stoi(buffer_.substr(9, 3));
        r.body = buffer_.substr(buffer_.find("\r\n\r\n") + 4, total - buffer_.find("\r\n\r\n") - 4);
        buffer_.erase(0, total);
        return r;
    }

    // One reply sent in chunks, decoded and taken off the front of what was read; `whole` tells
    // whether its last chunk came (a reply cut short has its chunks so far).
    struct Chunked {
        int status = 0;
        std::string body;
        bool whole = false;
    };
    Chunked chunked_response() {
        Chunked r;
        read_past("\r\n\r\n");
        const auto head_end = buffer_.find("\r\n\r\n");
        if (head_end == std::string::npos || !buffer_.starts_with("HTTP/1.1 ")) {
            return r;
        }
        r.status = std::stoi(buffer_.substr(9, 3));
        std::size_t at = head_end + 4;
        for (;;) {
            read_until([&](const std::string& b) { return b.find("\r\n", at) != std::string::npos; });
            const auto line_end = buffer_.find("\r\n", at);
            if (line_end == std::string::npos) {
                return r;
            }
            const std::size_t size = std::stoul(buffer_.substr(at, line_end - at), nullptr, 16);
            const std::size_t data = line_end + 2;
            read_until([&](const std::string& b) { return b.size() >= data + size + 2; });
            if (buffer_.size() < data + size + 2) {
                return r;
            }
            r.body.append(buffer_, data, size);
            at = data + size + 2;
            if (size == 0) {
                r.whole = true;
                buffer_.erase(0, at);
                return r;
            }
        }
    }

    // True once the server has closed the connection (read end or reset), within the wait.
    bool closed_by_server() {
        read_until([](const std::string&) { return false; });
        return peer_closed_;
    }

    // True once the server has closed the connection within `budget` bytes read (dropped, not
    // kept): a writer that was closed ends within what the socket buffers held, while one still
    // served runs past it.
    bool closed_within(std::size_t budget) {
        std::size_t taken = 0;
        while (taken <= budget) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kClientWaitMs) <= 0) {
                return false;
            }
            char chunk[65536];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                peer_closed_ = true;
                return true;
            }
            taken += static_cast<std::size_t>(got);
        }
        return false;
    }

private:
    int fd_;
    bool connected_ = false;
    bool peer_closed_ = false;
    std::string buffer_;
};

}  // namespace tessaroke::testing
