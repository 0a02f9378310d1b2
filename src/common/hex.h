#pragma once
// Hexadecimal digits of bytes, and back.

#include <string>
#include <string_view>

namespace tessaroke::common {

// 0 to 15 for a digit of either case, -1 for any other character.
int hex_digit(char c);
// Two lower-case digits per byte.
std::string to_hex(std::string_view bytes);

}  // namespace tessaroke::common
