#pragma once
// Message digests as lower-case hexadecimal text: SHA-256 names transcripts and Cursor's blobs,
// MD5 names Cursor's workspace folders.

#include <string>
#include <string_view>

namespace tessaroke::common {

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

}  // namespace tessaroke::common
