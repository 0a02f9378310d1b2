#pragma once
// Token counts of the tools whose input count already holds the tokens read from the cache,
// where the canonical usage counts the two apart.

#include <cstdint>

namespace tessaroke::providers::common::token_usage {

// The input tokens that were not read from the cache; 0 where the tool counts more cache reads
// than input (a synthetic record, say).
constexpr std::uint64_t uncached_input(std::uint64_t input, std::uint64_t cache_read) {
    return input > cache_read ? input - cache_read : 0;
}

}  // namespace tessaroke::providers::common::token_usage
