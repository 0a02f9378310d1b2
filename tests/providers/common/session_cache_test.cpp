// The sessions a watcher keeps progress for: the most recently used, never more than the bound.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/common/session_cache.h"

namespace tessaroke::providers::common::session_cache {
namespace {

// Each case plays its steps on a new cache, then compares what was pushed out, in order, with what
// is left.
TEST(SessionCache, KeepsTheMostRecentlyUsedWithinItsBound) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<std::string> steps;  // "+key" puts, "?key" finds, "-key" erases
        std::vector<std::string> kept;
        std::vector<std::string> evicted;
    };
    // Both a put and a find count as use. In "a find makes it recent" the steps +a +b ?a leave b
    // as the oldest, so +c pushes b out. A capacity of 0 acts as 1: +b pushes a out and b stays.
    const Case cases[] = {
        {"within the bound nothing goes", 3, {"+a", "+b", "+c"}, {"a", "b", "c"}, {}},
        {"the least recently put goes first", 2, {"+a", "+b", "+c", "+d"}, {"c", "d"}, {"a", "b"}},
        {"a find makes it recent", 2, {"+a", "+b", "?a", "+c"}, {"a", "c"}, {"b"}},
        {"a put again replaces and makes it recent", 2, {"+a", "+b", "+a", "+c"}, {"a", "c"}, {"b"}},
        {"an erase makes room", 2, {"+a", "+b", "-a", "+c"}, {"b", "c"}, {}},
        {"a bound of none keeps one", 0, {"+a", "+b"}, {"b"}, {"a"}},
    };
    for (const auto& c : cases) {
        SessionCache<std::string> cache(c.capacity);
        std::vector<std::string> evicted;
        for (const auto& step : c.steps) {
            const std::string key = step.substr(1);
            if (step[0] == '+') {
                // A put hands back the entry it pushed out, with its key and state. Replacing a
                // key pushes nothing out, so the second +a in its case adds nothing to the evicted
                // list.
                if (auto out = cache.put(key, std::make_unique<std::string>("state of " + key))) {
                    EXPECT_EQ(*out->state, "state of " + out->key) << c.name;
                    evicted.push_back(out->key);
                }
            } else if (step[0] == '?') {
                EXPECT_NE(cache.find(key), nullptr) << c.name;
            } else {
                cache.erase(key);
            }
        }
        EXPECT_EQ(evicted, c.evicted) << c.name;
        // The size together with the finds below shows that the kept keys are there and no others.
        EXPECT_EQ(cache.size(), c.kept.size()) << c.name;
        for (const auto& key : c.kept) {
            const auto* state = cache.find(key);
            ASSERT_NE(state, nullptr) << c.name << ": " << key;
            EXPECT_EQ(*state, "state of " + key) << c.name;
        }
    }
}

TEST(SessionCache, ManySessionsStayWithinTheBound) {
    // No capacity is given, so the default bound applies.
    SessionCache<int> cache;
    for (int i = 0; i < 10'000; ++i) {
        cache.put("session-" + std::to_string(i), std::make_unique<int>(i));
        // The bound is checked after each put, so the cache may not grow past it and be trimmed
        // later.
        ASSERT_LE(cache.size(), kKeptSessions);
    }
    EXPECT_EQ(cache.find("session-0"), nullptr);
    ASSERT_NE(cache.find("session-9999"), nullptr);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace tessaroke::providers::common::session_cache
