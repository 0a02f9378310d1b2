#pragma once

#include <string>

namespace tessaroke::common {

// A random version 4 UUID in lower-case hyphenated text.
std::string new_uuid_v4();

}  // namespace tessaroke::common
