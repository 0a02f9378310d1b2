// The application state lives in commands/ but is built by the set-up steps tested here.
#include "commands/app_state.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace tessaroke::commands {
namespace {

// The counter is shared so that a test can keep a handle on it and read it after the watcher has
// been moved into a registry entry or destroyed.
struct FakeWatcher {
    std::shared_ptr<int> stops = std::make_shared<int>(0);
    void stop() { ++*stops; }
    // Reports running until the first stop; 1, 2 and 3 differ so that swapped counts would show in
    // the JSON.
    WatcherStatus get_status() const { return WatcherStatus{*stops == 0, 1, 2, 3}; }
};

// Not stored in the registry; it serves to ask an entry for a type it does not hold.
struct OtherWatcher {
    void stop() {}
    WatcherStatus get_status() const { return {}; }
};

TEST(WatcherKinds, NameTheSixProviders) {
    const struct {
        WatcherKind kind;
        const char* id;
        const char* name;
    } cases[] = {
        {WatcherKind::Claude, "claude-code", "Claude Code"},   {WatcherKind::Copilot, "github-copilot", "GitHub Copilot"},
        {WatcherKind::OpenCode, "opencode", "OpenCode"},       {WatcherKind::Codex, "codex", "Codex"},
        {WatcherKind::Gemini, "gemini-code", "Gemini Code"},   {WatcherKind::Cursor, "cursor", "Cursor"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(provider_id(c.kind), c.id);
        EXPECT_EQ(display_name(c.kind), c.name);
        // The lookup has to undo provider_id, so each kind goes to its id and back.
        EXPECT_EQ(watcher_kind_of(c.id), c.kind);
    }
    // The lookup is case-sensitive, and an unknown id gives nullopt rather than a default kind.
    EXPECT_EQ(watcher_kind_of("Claude-Code"), std::nullopt);
}

TEST(Watcher, ReleasingOrReplacingAnEntryStopsItsWatcher) {
    WatcherRegistry registry;
    auto first = std::make_unique<FakeWatcher>();
    // Taken before the move below, which leaves first null.
    auto first_stops = first->stops;
    registry.with_lock([&](WatcherRegistry::Map& map) {
        map.insert_or_assign("claude-code", Watcher::of(WatcherKind::Claude, std::move(first)));
    });
    registry.with_lock([&](WatcherRegistry::Map& map) {
        auto& entry = map.at("claude-code");
        EXPECT_EQ(entry.kind(), WatcherKind::Claude);
        EXPECT_EQ(to_json(entry.get_status()).dump(),
                  R"({"is_running":true,"pending_uploads":1,"processing_uploads":2,"failed_uploads":3})");
        // The entry hides the concrete type; get returns a pointer when the asked type is the
        // stored one and null otherwise.
        EXPECT_NE(entry.get<FakeWatcher>(), nullptr);
        EXPECT_EQ(entry.get<OtherWatcher>(), nullptr);
    });

    auto second = std::make_unique<FakeWatcher>();
    auto second_stops = second->stops;
    const int stops_inside = registry.with_lock([&](WatcherRegistry::Map& map) {
        map.insert_or_assign("claude-code", Watcher::of(WatcherKind::Claude, std::move(second)));
        return *first_stops;  // the replaced watcher is already stopped while the lock is held
    });
    EXPECT_EQ(stops_inside, 1);
    EXPECT_EQ(*second_stops, 0);

    registry.with_lock([&](WatcherRegistry::Map& map) {
        // The explicit stop brings the count to 1, and erasing the entry destroys it and stops
        // again, making 2, so a watcher's stop has to bear being called twice.
        map.at("claude-code").stop();
        map.erase("claude-code");
    });
    EXPECT_EQ(*second_stops, 2) << "stopped, then stopped once more on release";
}

TEST(AppStateStep, FillsTheRegistryBeforeTheStateIsRegistered) {
    auto app = shell::Builder().build(testing::test_context());
    auto bus = events::bus::EventBus::create(4).value();
    // Starts true, so the false expected below also proves that the callback ran.
    bool visible_while_starting = true;
    auto state = register_app_state(app.handle(), nullptr, bus, [&](AppState& starting) {
        visible_while_starting = app.handle().try_state<AppState>() != nullptr;
        starting.watchers->with_lock([](WatcherRegistry::Map& map) {
            map.insert_or_assign("codex", Watcher::of(WatcherKind::Codex, std::make_unique<FakeWatcher>()));
        });
    });
    EXPECT_FALSE(visible_while_starting);
    EXPECT_EQ(app.handle().try_state<AppState>(), state);
    EXPECT_EQ(state->watchers->with_lock([](WatcherRegistry::Map& map) { return map.size(); }), 1u);
    // Subscribed through the state's copy; without a receiver on the same channel the publish
    // below would return an error instead of number 1.
    auto receiver = state->event_bus.subscribe();
    EXPECT_EQ(bus.publish("codex", events::types::SessionUpdated{}), 1u) << "the state holds the same bus";
}

}  // namespace
}  // namespace tessaroke::commands
