#pragma once
// Browser mode: the same assets, invokes and events as the native window, served on the
// loopback address to a browser that presents the per-launch token.

#include <cstdint>
#include <memory>
#include <string>

#include "result.h"
#include "shell/app.h"

namespace tessaroke::shell {

class BrowserServer {
public:
    static Result<std::unique_ptr<BrowserServer>> start(const AppHandle& app, std::uint16_t port);
    ~BrowserServer();
    BrowserServer(const BrowserServer&) = delete;
    BrowserServer& operator=(const BrowserServer&) = delete;

    // The window that pages of this server stand for; its events go to every connected page.
    std::shared_ptr<Window> window_for(const std::string& label);
    std::string url() const;  // "http://127.0.0.1:PORT/?token=TOKEN"
    std::uint16_t port() const;
    void stop();

    struct Impl;

private:
    explicit BrowserServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaroke::shell
