#pragma once
// Browser mode: the same assets, invokes and events as the native window, served on the
// loopback address to a browser that presents the per-launch token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
    // Past this, a new connection takes the place of the one idle longest (waiting for a request
    // head); with none idle, new connections wait in the listen backlog.
    std::size_t max_connections = 512;
    std::size_t max_commands = 64;  // command bodies in flight; further ones wait their turn
    // Of those, the share that only the page itself may take (a request whose Origin is this
    // server), so a local program sending many slow commands never holds up the page's.
    std::size_t page_commands = 16;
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

// Starts on `port` when it is given (and fails if it is taken). Otherwise takes the port kept in
// `memory` from the last start when it is free, else any free port, and keeps the port it got.
Result<std::unique_ptr<BrowserServer>> start_browser_server(const AppHandle& app, std::uint16_t port,
                                                            const std::optional<std::filesystem::path>& memory,
                                                            const BrowserLimits& limits = {});

}  // namespace tessaroke::shell
