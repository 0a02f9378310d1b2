#pragma once
// The answer of a provider route whose provider is not built into this version yet: a clear
// error, never an empty success that would look like "no projects" or "no sessions".

#include <string>
#include <string_view>

namespace tessaroke::providers {

// "{display name} provider is not available yet"; only for the six provider ids.
std::string unavailable_provider_error(std::string_view provider_id);

}  // namespace tessaroke::providers
