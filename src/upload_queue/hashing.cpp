#include "upload_queue/hashing.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tessaroke::upload_queue::hashing {
namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string lower_hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A one-shot digest of a buffer in memory cannot fail short of memory exhaustion.
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        throw std::bad_alloc();
    }
    return lower_hex(digest, length);
}

}  // namespace

Result<std::string> calculate_file_hash_sha256(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail(fmt::format("Failed to open file for hashing: {}", std::strerror(errno)));
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return fail(fmt::format("Failed to read file for hashing: {}", std::strerror(errno)));
    }
    return sha256_hex(bytes);
}

std::string calculate_content_hash_sha256(std::string_view content) { return sha256_hex(content); }

}  // namespace tessaroke::upload_queue::hashing
