#pragma once
// Standard Base64 (RFC 4648, "+" and "/", "=" padding, no line breaks).

#include <string>
#include <string_view>

#include "result.h"

namespace tessaroke::common {

std::string base64_encode(std::string_view bytes);

// Strict: padding required, no white space, no characters outside the alphabet.
Result<std::string> base64_decode(std::string_view text);

}  // namespace tessaroke::common
