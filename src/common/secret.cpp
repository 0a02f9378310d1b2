/*
 * Makes a token for one use and later compares a presented one with it; neither function keeps the
 * value.
 */
#include "common/secret.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tessaroke::common {

std::string random_hex_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return {};
    }
    std::string token;
    token.reserve(2 * sizeof bytes);
    for (const unsigned char b : bytes) {
        token += fmt::format("{:02x}", b);
    }
    return token;
}

bool same_secret(std::string_view given, std::string_view expected) {
    // The lengths must match first, because CRYPTO_memcmp reads given.size() bytes from both
    // sides.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace tessaroke::common
