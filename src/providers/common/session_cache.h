#pragma once
// What a live watcher keeps per session so that the next change is converted from where the
// last one stopped, kept for the sessions that changed most recently only. A long run sees
// thousands of sessions change once and never again, and what each one keeps grows with its
// transcript; a session let go is converted whole on its next change, which writes the same
// bytes, so the bound costs time on that one change and never changes the output.

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tessaroke::providers::common::session_cache {

// Sessions whose states a watcher keeps: far more than change at once, however many there are.
inline constexpr std::size_t kKeptSessions = 32;

template <class State>
class SessionCache {
public:
    // A state let go to make room, for a caller that indexes what it holds.
    struct Evicted {
        std::string key;
        std::unique_ptr<State> state;
    };

    explicit SessionCache(std::size_t capacity = kKeptSessions) : capacity_(capacity == 0 ? 1 : capacity) {}

    // The state kept for `key`, now the most recently used; nullptr when none is.
    State* find(const std::string& key) {
        const auto found = index_.find(key);
        if (found == index_.end()) {
            return nullptr;
        }
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second.get();
    }

    // Keeps `state` for `key` as the most recently used, in place of any kept before; the least
    // recently used one beyond the capacity is let go and handed back.
    std::optional<Evicted> put(const std::string& key, std::unique_ptr<State> state) {
        if (const auto found = index_.find(key); found != index_.end()) {
            found->second->second = std::move(state);
            order_.splice(order_.begin(), order_, found->second);
            return std::nullopt;
        }
        order_.emplace_front(key, std::move(state));
        index_.emplace(key, order_.begin());
        if (order_.size() <= capacity_) {
            return std::nullopt;
        }
        auto& last = order_.back();
        Evicted evicted{std::move(last.first), std::move(last.second)};
        index_.erase(evicted.key);
        order_.pop_back();
        return evicted;
    }

    void erase(const std::string& key) {
        if (const auto found = index_.find(key); found != index_.end()) {
            order_.erase(found->second);
            index_.erase(found);
        }
    }

    void clear() {
        index_.clear();
        order_.clear();
    }

    std::size_t size() const { return order_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    using Entry = std::pair<std::string, std::unique_ptr<State>>;
    std::size_t capacity_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace tessaroke::providers::common::session_cache
