/*
 * Hashes a byte string to 64 bits under two key words. The keys seed four state words, each full
 * block is folded in with one round, a closing word carries the tail and the length, and the final
 * rounds mix the state before it is folded to one value.
 */
#include "common/siphash.h"

#include <bit>
#include <cstddef>

namespace tessaroke::common {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

// Blocks are read little-endian whatever the machine.
std::uint64_t little_endian(const unsigned char* at, std::size_t length) {
    // Byte i lands at bit 8 * i, so 01 02 gives 0x0201; length must not exceed 8.
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < length; ++i) {
        word |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    }
    return word;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t key0, std::uint64_t key1) {
    State s{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL, key0 ^ 0x6c7967656e657261ULL,
            key1 ^ 0x7465646279746573ULL};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() - bytes.size() % 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        s.compress(little_endian(data + at, 8));
    }
    // Eleven bytes make one block, then a word with three bytes and 11 on top.
    s.compress(little_endian(data + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size()) << 56));
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tessaroke::common
