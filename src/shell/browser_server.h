#pragma once
// Browser mode: the same assets, invokes and events as the native window, served on the
// loopback address to a browser that presents the per-launch token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "result.h"
#include "shell/app.h"

namespace tessaroke::shell {

// What one client may take of the server. Every deadline covers the whole phase, however
// the bytes are spread over it, so a client that trickles cannot hold a connection for ever.
struct BrowserLimits {
    std::size_t max_head = 64 * 1024;
    std::size_t max_body = 16 * 1024 * 1024;
    std::chrono::milliseconds head_timeout{10'000};  // from accept, or from the previous reply
    std::chrono::milliseconds body_timeout{60'000};  // from the end of the head
    std::chrono::milliseconds write_timeout{60'000};  // a reply, or a stalled event stream
    std::size_t max_connections = 512;  // past this, new connections wait in the listen backlog
    std::size_t max_commands = 64;  // command bodies in flight; further ones wait their turn
};

class BrowserServer {
public:
    static Result<std::unique_ptr<BrowserServer>> start(const AppHandle& app, std::uint16_t port,
                                                        const BrowserLimits& limits = {});
    ~BrowserServer();
    BrowserServer(const BrowserServer&) = delete;
    BrowserServer& operator=(const BrowserServer&) = delete;

    // The window that pages of this server stand for; its events go to every connected page.
    std::shared_ptr<Window> window_for(const std::string& label);
    std::string url() const;  // "http://127.0.0.1:PORT/?token=TOKEN"
    std::string token() const;
    std::uint16_t port() const;
    void stop();

    struct Impl;

private:
    explicit BrowserServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaroke::shell
