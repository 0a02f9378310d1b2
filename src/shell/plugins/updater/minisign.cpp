/*
 * Decodes minisign key and signature files from base64 and checks a message against them with
 * Ed25519. Both kinds of file go the same way: outer base64, split into lines, inner base64 of the
 * data lines, then fixed byte offsets. Sizes and line counts are compared exactly before any
 * offset is used, so the copies stay inside the decoded data. A verification passes only when the
 * signature over the package and the one over the trusted comment both hold.
 */
#include "shell/plugins/updater/minisign.h"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

namespace tessaroke::shell::plugins::updater {
namespace {

// Cut off before the comment is verified, as the signature covers only the text behind it.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 0 the first time and 1 when it has already run, both fine; only a negative
// value is a failure. The static makes it run once, even with several threads calling.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Standard base64, with or without padding; surrounding white space is ignored.
std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
    // Three bytes for each full group of four characters, plus three for a partial group. The 100
    // characters of a 74-byte signature line get 78 bytes; the real length is set after decoding.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    const int variant = text.ends_with('=') ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    // Given an end pointer, the decoder stops at a foreign character and still reports success.
    // Comparing that pointer with the end of the text is what rejects a partly decoded input.
    if (text.empty() || sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                          text.size(), nullptr, &length, &end, variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The file's lines without their line ends; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\nb\n" and "a\nb" both give two
    // lines, but a further blank line counts as a third and breaks the callers' exact line counts.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == text.npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

Result<PublicKey> decode_public_key(std::string_view base64_file) {
    const auto invalid = [] { return fail("the configured update public key is not a valid minisign public key"); };
    if (base64_file.empty()) return fail("no update public key is configured");
    const auto file = base64_decode(base64_file);
    if (!file) return invalid();
    const auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return invalid();
    const auto raw = base64_decode(lines[1]);
    // The key line holds 42 bytes: a two-byte algorithm mark, the 8-byte key id and the 32-byte
    // key, hence the offsets 2 and 10 below.
    if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return invalid();
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<void> verify(const PublicKey& key, std::string_view base64_signature_file, std::string_view message) {
    const auto malformed = [] { return fail("the update package signature is not a valid minisign signature"); };
    const auto refused = [] {
        return fail("the update package signature does not verify against the configured public key");
    };
    if (!sodium_ready()) return fail("the signature library could not be initialised");
    const auto file = base64_decode(base64_signature_file);
    if (!file) return malformed();
    const auto lines = lines_of(*file);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(kTrustedPrefix)) {
        return malformed();
    }
    const auto signature = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    // The signature line holds 74 bytes: mark, key id, then 64 bytes of signature from offset 10.
    // The last line is a bare 64-byte signature.
    if (!signature || signature->size() != 2 + 8 + 64 || !global || global->size() != 64) return malformed();

    const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return malformed();
    // The id only tells keys apart, which allows a clearer message for a wrong key; the proof is
    // the signature check that follows.
    if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
        return fail("the update package was signed with another key than the configured public key");
    }
    const unsigned char* sig = bytes(*signature) + 10;

    // "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file itself.
    int checked;
    if (algorithm == "ED") {
        // The output length is part of BLAKE2b's result, so the full 64 bytes must be asked for; a
        // shorter hash would not be a prefix of this one.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), bytes(message), message.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(sig, bytes(message), message.size(), key.key.data());
    }
    if (checked != 0) return refused();

    // The trusted comment is bound to the signature; a changed comment means a changed file.
    std::string signed_comment(signature->substr(10, 64));
    // The signed text is the 64 raw signature bytes followed by the comment. For the comment
    // "timestamp:1" that makes 64 + 11 = 75 bytes.
    signed_comment.append(lines[2].substr(kTrustedPrefix.size()));
    if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0) {
        return refused();
    }
    return {};
}

}  // namespace tessaroke::shell::plugins::updater
