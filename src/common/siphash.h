#pragma once
// SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds): short, well
// mixed 64-bit hashes for ids that must come out the same on every run and machine.

#include <cstdint>
#include <string_view>

namespace tessaroke::common {

std::uint64_t siphash13(std::string_view bytes, std::uint64_t key0 = 0, std::uint64_t key1 = 0);

}  // namespace tessaroke::common
