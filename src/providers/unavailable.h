#pragma once
// The answer of a provider route that has no provider behind it: a clear error, never an
// empty success that would look like "no projects" or "no sessions".

#include <string>
#include <string_view>

namespace tessaroke::providers {

// "{display name} provider is not available yet" for a provider id this version knows but
// has not built in; "Unsupported provider: {id}" for any other.
std::string unrouted_provider_error(std::string_view provider_id);

}  // namespace tessaroke::providers
