#pragma once
// UTF-8 checks for text that arrives as raw bytes (file contents, file names, git paths).

#include <string>
#include <string_view>
#include <vector>

namespace tessaroke::common {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without leading and trailing Unicode white space (the White_Space property).
// Expects valid UTF-8; invalid bytes count as non-space.
std::string_view trim_unicode_space(std::string_view text);

// The words of the text between runs of Unicode white space; no empty words. Invalid bytes
// count as non-space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// The first `count` characters of valid UTF-8 text, the whole text when it is shorter.
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace tessaroke::common
