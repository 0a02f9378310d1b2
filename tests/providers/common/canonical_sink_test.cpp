#include "providers/common/canonical_sink.h"

#include <gtest/gtest.h>

namespace tessaroke::providers::common::canonical_sink {
namespace {

// A message is said once while it is among the last ones noted, and again once it has fallen
// out of them: the set a long-running app keeps stays bounded.
TEST(NotedMessages, OnceWhileRecentAndBounded) {
    NotedMessages noted(2);
    EXPECT_TRUE(noted.note("p", "a"));
    EXPECT_FALSE(noted.note("p", "a"));
    EXPECT_TRUE(noted.note("q", "a")) << "another provider's message is its own";
    EXPECT_TRUE(noted.note("p", "b"));  // the first "a" falls out
    EXPECT_FALSE(noted.note("p", "b"));
    EXPECT_TRUE(noted.note("p", "a"));
}

}  // namespace
}  // namespace tessaroke::providers::common::canonical_sink
