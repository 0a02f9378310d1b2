#pragma once
// Token counts of the tools whose input count already holds the tokens read from the cache (and,
// for some, those written to it), where the canonical usage counts them apart.

#include <cstdint>

namespace tessaroke::providers::common::token_usage {

// The input tokens that were neither read from the cache nor written to it; 0 where the tool
// counts more cache tokens than input (a synthetic record, say). `cache_write` only for a tool
// whose input count holds its cache writes too.
constexpr std::uint64_t uncached_input(std::uint64_t input, std::uint64_t cache_read, std::uint64_t cache_write = 0) {
    const std::uint64_t cached = cache_read + cache_write;
    return cached >= cache_read && input > cached ? input - cached : 0;
}

}  // namespace tessaroke::providers::common::token_usage
