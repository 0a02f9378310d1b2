#pragma once
// Signatures of update packages in minisign's formats, checked with libsodium's Ed25519.
//
// The public key and the signature travel as the standard base64 of their whole files, as the
// configuration and the release manifest carry them.

#include <array>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::shell::plugins::updater {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// The base64 of a public-key file (comment line, then the key line).
Result<PublicKey> decode_public_key(std::string_view base64_file);

// Checks the base64 of a signature file against `message`: the key id must be the key's,
// the signature over the package (plain, or over its BLAKE2b-512 hash) and the signature
// over the trusted comment must both verify.
Result<void> verify(const PublicKey& key, std::string_view base64_signature_file, std::string_view message);

}  // namespace tessaroke::shell::plugins::updater
