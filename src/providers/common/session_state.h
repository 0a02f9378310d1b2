#pragma once
// What a provider watcher's processing thread remembers about each session it has seen since it
// started. Owned by that one thread: no lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaroke::providers::common::session_state {

// Growth from the previous handled change that counts as a significant change.
inline constexpr std::uint64_t kSignificantGrowthBytes = 1024;

struct SessionState {
    std::chrono::steady_clock::time_point last_event_at;
    std::optional<std::chrono::steady_clock::time_point> first_seen_at;
    std::uint64_t last_size = 0;
    bool is_active = true;
};

enum class ChangeKind {
    New,          // first sighting since the watcher started
    Significant,  // grew by at least kSignificantGrowthBytes since the previous change
    Minor,        // anything else, a shrinking file included
};

class SessionStateManager {
public:
    bool contains(std::string_view session_id) const;
    // The session's state; a new one (now, never seen, `size`, active) when the id is unknown.
    // For a known id `size` is not used.
    SessionState& get_or_create(std::string_view session_id, std::uint64_t size);

    // The watchers' steps for one handled change of a session whose file now measures `size`:
    // classify it, then update the state (times, size, active flag) whatever the kind.
    ChangeKind record_change(std::string_view session_id, std::uint64_t size);

    std::size_t size() const { return states_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, SessionState, Hash, std::equal_to<>> states_;
};

}  // namespace tessaroke::providers::common::session_state
