#pragma once
// The transcript as it travels in an upload body: one gzip member, then standard Base64.

#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::upload_queue::compression {

// Deflate level 6; header with modification time 0 and operating-system byte 255, so equal
// inputs give equal output. An empty input still gives a complete member.
Result<std::string> compress_file_content(std::string_view bytes);

// RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace tessaroke::upload_queue::compression
