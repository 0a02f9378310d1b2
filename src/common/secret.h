#pragma once
// Per-use secrets: drawn from the system's random source, compared without leaking by timing how
// much of a guess was right.

#include <string>
#include <string_view>

namespace tessaroke::common {

// 32 random bytes as 64 lower-case hex digits, or "" when the random source fails.
std::string random_hex_token();
// Equal length and equal bytes, compared in constant time for a given length.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace tessaroke::common
