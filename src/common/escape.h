#pragma once
// Texts made safe for one line of a log or a terminal.

#include <string>
#include <string_view>

namespace tessaroke::common {

// The escapes of quote_text (common/files.h) without the quotes, quotes and backslashes left as
// they are: a text that goes on one line of a log cannot break it or steer a terminal.
std::string escape_controls(std::string_view bytes);

}  // namespace tessaroke::common
