/*
 * Screens text without changing or copying it: two predicates answer with a bool, and two checks
 * give an empty Result on success or the refusal's message.
 */
#include "common/names.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessaroke::common {

bool is_plain_file_name(std::string_view name) {
    // Other bytes pass, so ".env" and "a\b" are accepted.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_provider_id(std::string_view id) {
    return std::find(kProviderIds.begin(), kProviderIds.end(), id) != kProviderIds.end();
}

Result<void> check_provider_id(std::string_view id) {
    if (!is_provider_id(id)) {
        return fail(fmt::format("Unsupported provider: {}", id));
    }
    return {};
}

Result<void> check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return fail("path contains a NUL byte");
    }
    return {};
}

}  // namespace tessaroke::common
