#pragma once

#include <string>
#include <string_view>

namespace tessaroke::common {

// A random version 4 UUID in lower-case hyphenated text.
std::string new_uuid_v4();

// A name-based (version 5, SHA-1) UUID of `name` in the system's own namespace: the same name
// always gives the same id, so a source converted again keeps its ids.
std::string name_based_uuid(std::string_view name);

}  // namespace tessaroke::common
