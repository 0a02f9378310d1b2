/*
 * Classifies a session's file change by its growth since the last recorded size, then makes the
 * new size the baseline for the next call.
 */
#include "providers/common/session_state.h"

namespace tessaroke::providers::common::session_state {

bool SessionStateManager::contains(std::string_view session_id) const { return states_.find(session_id) != states_.end(); }

SessionState& SessionStateManager::get_or_create(std::string_view session_id, std::uint64_t size) {
    if (const auto found = states_.find(session_id); found != states_.end()) {
        return found->second;
    }
    SessionState state;
    state.last_event_at = std::chrono::steady_clock::now();
    state.last_size = size;
    state.is_active = true;
    // The id becomes an owned string only here, on insertion; the returned reference stays valid
    // when later insertions rehash the map.
    return states_.emplace(std::string(session_id), state).first->second;
}

ChangeKind SessionStateManager::record_change(std::string_view session_id, std::uint64_t size) {
    // Must precede get_or_create, which inserts the id and would make every session look known.
    const bool known = contains(session_id);
    SessionState& state = get_or_create(session_id, size);
    ChangeKind kind = ChangeKind::New;
    if (known) {
        // Growth saturates at 0: a file that shrank or kept its size shows none.
        const std::uint64_t growth = size > state.last_size ? size - state.last_size : 0;
        // From 5000, a size of 6024 grows by 1024 and is Significant; 6023 is Minor.
        kind = growth >= kSignificantGrowthBytes ? ChangeKind::Significant : ChangeKind::Minor;
    }
    const auto now = std::chrono::steady_clock::now();
    state.last_event_at = now;
    state.last_size = size;
    state.is_active = true;
    if (!known) {
        state.first_seen_at = now;
    }
    return kind;
}

}  // namespace tessaroke::providers::common::session_state
