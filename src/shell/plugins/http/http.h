#pragma once
// The HTTP feature module: the page's outgoing requests, each refused before any connection
// unless its URL matches the allow values of the command's scope.
//
// Commands ("plugin:http|<name>"):
//   fetch {clientConfig: {method, url, headers: [[name, value], ...], data: base64 | null,
//          connectTimeout?: ms}} -> rid
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value], ...], rid}
//   fetch_read_body {rid} -> {data: base64, done}; one chunk per call, so the transfer reads
//          from the network only as fast as the page reads (a small buffer in between)
//   fetch_cancel {rid} -> null; aborts the transfer wherever it is; unknown ids are ignored
// A request that no command touches for the idle timeout (planned and never sent, or a body
// left unread) is cancelled and gives its slot back.
// Redirects are handed to the page as they are, never followed: a redirect could leave the
// allow-list. Nothing here logs a URL or a header.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "shell/app.h"

namespace tessaroke::shell::plugins::http {

inline constexpr std::chrono::milliseconds kIdleTimeout{60'000};
inline constexpr std::string_view kNotAllowedText = "url not allowed on the configured scope: ";

class HttpPlugin final : public Plugin {
public:
    explicit HttpPlugin(std::chrono::milliseconds idle_timeout = kIdleTimeout);
    ~HttpPlugin() override;

    std::string name() const override { return "http"; }
    std::map<std::string, ModuleCommand> commands() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

std::unique_ptr<Plugin> http_module();

// The URL as an error may show it: no user information, query or fragment, which could carry
// a key.
std::string display_url(std::string_view url);

}  // namespace tessaroke::shell::plugins::http
