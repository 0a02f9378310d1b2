#pragma once
// Browser mode: the same assets, invokes and events as the native window, served on the
// loopback address to a browser that presents its token.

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
    std::chrono::milliseconds reply_timeout{10'000};  // writing one whole reply, from its first byte
    std::chrono::milliseconds write_timeout{60'000};  // an event stream whose frames are not taken
    // Past this, a new connection takes the place of the one idle longest (waiting for a request
    // head); with none idle, of one whose reply is written (or drained) and the longest stalled.
    // With neither, new connections wait in the listen backlog.
    std::size_t max_connections = 512;
    std::size_t max_commands = 64;  // command bodies in flight; further ones wait their turn
    // Of those, the share that only the page itself may take (a request whose Origin is this
    // server), so a local program sending many slow commands never holds up the page's.
    std::size_t page_commands = 16;
};

class BrowserServer {
public:
    // With no `token`, a new one is made.
    static Result<std::unique_ptr<BrowserServer>> start(const AppHandle& app, std::uint16_t port,
                                                        const BrowserLimits& limits = {}, std::string token = {});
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

// Starts on `port` with a new token when it is given (and fails if it is taken). Otherwise takes
// the port kept in `memory` from the last start, with the token kept beside it, when that port is
// free; else any free port and a new token. Keeps the port and token it got for the next start,
// the token readable by this user alone; a stored token that is malformed or readable by others
// is replaced.
Result<std::unique_ptr<BrowserServer>> start_browser_server(const AppHandle& app, std::uint16_t port,
                                                            const std::optional<std::filesystem::path>& memory,
                                                            const BrowserLimits& limits = {});
// Where the token is kept: "browser-token" beside the port's file.
std::filesystem::path token_memory_beside(const std::filesystem::path& port_memory);

}  // namespace tessaroke::shell
