/*
 * Hashes bytes through OpenSSL's EVP interface and returns the digest as hex text. The one-call
 * functions share digest_hex, which makes and frees a context per call, while the class carries
 * one context from its constructor through each add to hex. Both SHA-256 routes use the same
 * algorithm pointer. A failed context or digest call surfaces as std::bad_alloc.
 */
#include "common/digest.h"

#include <memory>
#include <new>

#include <openssl/evp.h>

#include "common/hex.h"

namespace tessaroke::common {
namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string digest_hex(const EVP_MD* algorithm, std::string_view bytes) {
    // Room for the longest digest OpenSSL has; length gets the bytes really written, so SHA-256's
    // 32 become 64 characters and MD5's 16 become 32.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A one-shot digest of a buffer in memory cannot fail short of memory exhaustion.
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        throw std::bad_alloc();
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Fetched once: an algorithm named by its legacy handle is looked up again on every digest,
// which costs more than the digest of a short text.
const EVP_MD* fetched(const char* name, const EVP_MD* legacy) {
    // Null when no provider offers the algorithm. The reference is never freed, as callers keep it
    // in a static until the process exits.
    const EVP_MD* found = EVP_MD_fetch(nullptr, name, nullptr);
    return found != nullptr ? found : legacy;
}

const EVP_MD* sha256_algorithm() {
    static const EVP_MD* const algorithm = fetched("SHA256", EVP_sha256());
    return algorithm;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256_algorithm(), bytes); }

std::string md5_hex(std::string_view bytes) {
    static const EVP_MD* const algorithm = fetched("MD5", EVP_md5());
    return digest_hex(algorithm, bytes);
}

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, DigestFree> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->context || EVP_DigestInit_ex(context_->context.get(), sha256_algorithm(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

// Defaulted here, where Context is complete, because unique_ptr must be able to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->context.get(), bytes.data(), bytes.size()) != 1) {
        throw std::bad_alloc();
    }
}

// Finalises the context, so call it once, after the last add.
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->context.get(), digest, &length) != 1) {
        throw std::bad_alloc();
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace tessaroke::common
