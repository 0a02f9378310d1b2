/*
 * Checks the per-session record of file sizes that decides whether a change is new, minor or
 * significant. A session gets its state on first use, and each recorded change then moves the last
 * size, which the next change is measured from.
 */
#include "providers/common/session_state.h"

#include <gtest/gtest.h>

namespace tessaroke::providers::common::session_state {
namespace {

TEST(SessionStateManager, GetOrCreateKeepsTheFirstState) {
    SessionStateManager states;
    EXPECT_FALSE(states.contains("abc"));
    SessionState& created = states.get_or_create("abc", 500);
    EXPECT_EQ(created.last_size, 500u);
    // Creating a state does not count as seeing the session; only a recorded change sets this
    // time.
    EXPECT_FALSE(created.first_seen_at.has_value());
    EXPECT_TRUE(created.is_active);
    EXPECT_TRUE(states.contains("abc"));
    EXPECT_FALSE(states.contains("ABC"));  // ids are compared byte for byte

    SessionState& again = states.get_or_create("abc", 9000);
    // The same object is returned, and the 9000 passed with it is ignored because the state
    // already exists.
    EXPECT_EQ(&again, &created);
    EXPECT_EQ(again.last_size, 500u);
}

TEST(SessionStateManager, GrowthThresholdIsMeasuredFromThePreviousChange) {
    struct Step {
        std::uint64_t size;
        ChangeKind kind;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Growth of 1024 bytes is significant: 1000 to 2023 is 1023 and minor, 1000 to 2024 is not. A
    // shrink is minor but lowers the base, so 100 to 1124 counts in full. Steps of 600 and 600
    // stay minor although they add up to 1200.
    const Case cases[] = {
        {"Growth1023", {{1000, ChangeKind::New}, {2023, ChangeKind::Minor}}},
        {"Growth1024", {{1000, ChangeKind::New}, {2024, ChangeKind::Significant}}},
        {"ShrinkThenGrow", {{5000, ChangeKind::New}, {100, ChangeKind::Minor}, {1124, ChangeKind::Significant}}},
        {"TwoSmallSteps", {{0, ChangeKind::New}, {600, ChangeKind::Minor}, {1200, ChangeKind::Minor}}},
        {"SameSize", {{4096, ChangeKind::New}, {4096, ChangeKind::Minor}}},
    };
    for (const auto& c : cases) {
        SessionStateManager states;
        for (const auto& step : c.steps) {
            EXPECT_EQ(states.record_change("s", step.size), step.kind) << c.name << " at " << step.size;
            // The state exists by now, so this only reads it and the 0 has no effect.
            EXPECT_EQ(states.get_or_create("s", 0).last_size, step.size) << c.name;
        }
    }
}

TEST(SessionStateManager, RecordChangeMarksTheFirstSighting) {
    SessionStateManager states;
    states.record_change("s", 10);
    const SessionState& state = states.get_or_create("s", 0);
    ASSERT_TRUE(state.first_seen_at.has_value());
    // Copied out, because state refers to the live entry that the next change updates.
    const auto first_seen = *state.first_seen_at;
    states.record_change("s", 20);
    EXPECT_EQ(states.get_or_create("s", 0).first_seen_at, first_seen);
    EXPECT_GE(states.get_or_create("s", 0).last_event_at, first_seen);
}

}  // namespace
}  // namespace tessaroke::providers::common::session_state
