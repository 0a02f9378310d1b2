#pragma once
// Loopback ports held by the test as another program would hold them: bound and listening,
// without SO_REUSEPORT.

#include <cstdint>
#include <string>

#include "common/fd.h"

namespace tessaroke::testing {

class HeldPort {
public:
    // `address` is "127.0.0.1" or "::1". held() tells whether the bind and listen succeeded.
    HeldPort(const std::string& address, std::uint16_t port);
    bool held() const { return static_cast<bool>(fd_); }

private:
    common::UniqueFd fd_;
};

// True when both loopback addresses (::1 only where the machine has it) can be bound at `port`.
bool port_is_free(std::uint16_t port);
bool has_ipv6_loopback();

}  // namespace tessaroke::testing
