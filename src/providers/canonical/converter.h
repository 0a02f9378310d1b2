#pragma once
// The one conversion of a provider's source record into a canonical message.

#include <concepts>
#include <optional>

#include "providers/canonical/message.h"
#include "result.h"

namespace tessaroke::providers::canonical::converter {

// A message; nothing (the record has no canonical counterpart and is skipped silently); or an
// error text (the record cannot be converted; the caller goes on with the next record).
using Conversion = Result<std::optional<CanonicalMessage>>;

template <typename Record>
concept ToCanonical = requires(const Record& record) {
    { record.to_canonical() } -> std::same_as<Conversion>;
};

}  // namespace tessaroke::providers::canonical::converter
