#pragma once
// Message digests as lower-case hexadecimal text: SHA-256 names transcripts and Cursor's blobs,
// MD5 names Cursor's workspace folders.

#include <memory>
#include <string>
#include <string_view>

namespace tessaroke::common {

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// SHA-256 of bytes taken in pieces, as sha256_hex gives it for the pieces joined.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void add(std::string_view bytes);
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace tessaroke::common
