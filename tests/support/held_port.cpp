/*
 * Opens listening TCP sockets through one bind-and-listen helper; a holder keeps its socket for
 * its lifetime to occupy a port, while the probes close theirs at once and report only whether it
 * worked.
 */
#include "support/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tessaroke::testing {
namespace {

common::UniqueFd bind_listen(const std::string& address, std::uint16_t port, bool reuse_address) {
    const bool v6 = address.find(':') != std::string::npos;
    common::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    if (reuse_address) {
        int yes = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    int bound = -1;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
        bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    // Callers learn of a failed bind or listen only from the empty descriptor.
    if (bound != 0 || ::listen(fd.get(), 4) != 0) {
        fd.reset();
    }
    return fd;
}

}  // namespace

HeldPort::HeldPort(const std::string& address, std::uint16_t port) : fd_(bind_listen(address, port, true)) {}

// Port 0 lets the system choose, so a port already in use can't be mistaken for a missing ::1.
bool has_ipv6_loopback() { return static_cast<bool>(bind_listen("::1", 0, false)); }

bool port_is_free(std::uint16_t port) {
    // Connections the server closed may linger in TIME_WAIT; they do not hold the port.
    const bool v4 = static_cast<bool>(bind_listen("127.0.0.1", port, true));
    return v4 && (!has_ipv6_loopback() || static_cast<bool>(bind_listen("::1", port, true)));
}

}  // namespace tessaroke::testing
