#pragma once
// The application state every command body receives: the running provider watchers, the upload
// queue and the session event bus.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "shell/app.h"

namespace tessaroke::upload_queue {
class UploadQueue;
}

namespace tessaroke::commands {

// The six provider watcher kinds, in their declaration order.
enum class WatcherKind { Claude, Copilot, OpenCode, Codex, Gemini, Cursor };

std::string_view provider_id(WatcherKind kind);    // "claude-code", ...
std::string_view display_name(WatcherKind kind);   // "Claude Code", ...
std::optional<WatcherKind> watcher_kind_of(std::string_view provider_id);

// A provider watcher's status reply.
struct WatcherStatus {
    bool is_running = false;
    std::uint64_t pending_uploads = 0;
    std::uint64_t processing_uploads = 0;
    std::uint64_t failed_uploads = 0;
};
nlohmann::ordered_json to_json(const WatcherStatus& status);

// The Cursor watcher's status reply: its running flag and how many of its sessions it polls.
struct CursorWatcherStatus {
    bool is_running = false;
    std::uint64_t active_sessions = 0;
};
nlohmann::ordered_json to_json(const CursorWatcherStatus& status);

// One running provider watcher. It owns the provider's watcher object (any type with `stop()`
// and `get_status()` returning a WatcherStatus); releasing it stops that watcher.
class Watcher {
public:
    template <typename W>
    static Watcher of(WatcherKind kind, std::unique_ptr<W> watcher) {
        return Watcher(kind, std::make_unique<Model<W>>(std::move(watcher)));
    }

    Watcher(Watcher&&) noexcept = default;
    Watcher& operator=(Watcher&&) noexcept = default;
    ~Watcher() = default;

    WatcherKind kind() const { return kind_; }
    // Stops the held watcher; harmless when it is already stopped. An error it reports is dropped.
    void stop() { held_->stop(); }
    WatcherStatus get_status() const { return held_->get_status(); }
    // The held watcher's own status when it reports a CursorWatcherStatus.
    std::optional<CursorWatcherStatus> cursor_status() const { return held_->cursor_status(); }

    // The held watcher when it is a W.
    template <typename W>
    W* get() const {
        auto* model = dynamic_cast<Model<W>*>(held_.get());
        return model ? model->watcher.get() : nullptr;
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void stop() = 0;
        virtual WatcherStatus get_status() const = 0;
        virtual std::optional<CursorWatcherStatus> cursor_status() const { return std::nullopt; }
    };
    template <typename W>
    struct Model final : Concept {
        explicit Model(std::unique_ptr<W> w) : watcher(std::move(w)) {}
        // Releasing a watcher stops it, whatever its own destructor does.
        ~Model() override { stop(); }
        void stop() override { static_cast<void>(watcher->stop()); }
        WatcherStatus get_status() const override {
            if constexpr (reports_cursor_status) {
                return WatcherStatus{.is_running = watcher->get_status().is_running};
            } else {
                return watcher->get_status();
            }
        }
        std::optional<CursorWatcherStatus> cursor_status() const override {
            if constexpr (reports_cursor_status) {
                return watcher->get_status();
            } else {
                return std::nullopt;
            }
        }
        static constexpr bool reports_cursor_status =
            std::is_same_v<decltype(std::declval<const W&>().get_status()), CursorWatcherStatus>;
        std::unique_ptr<W> watcher;
    };

    Watcher(WatcherKind kind, std::unique_ptr<Concept> held) : kind_(kind), held_(std::move(held)) {}

    WatcherKind kind_;
    std::unique_ptr<Concept> held_;
};

// The watcher registry: provider id -> running watcher, behind one lock.
class WatcherRegistry {
public:
    using Map = std::unordered_map<std::string, Watcher>;

    // Runs `body` with the map while holding the lock; an entry replaced or removed inside
    // `body` is released (and so stopped) before the lock is freed.
    template <typename F>
    decltype(auto) with_lock(F&& body) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(body)(map_);
    }

private:
    std::mutex mutex_;
    Map map_;
};

struct AppState {
    std::shared_ptr<WatcherRegistry> watchers = std::make_shared<WatcherRegistry>();
    // Absent until the upload queue exists.
    std::shared_ptr<upload_queue::UploadQueue> upload_queue;
    events::bus::EventBus event_bus;
};

// The application-state step of the set-up hook: builds the state from an empty registry, the
// upload queue and the bus, lets `start_watchers` fill the registry with the enabled providers'
// watchers (it reports its own failures), then registers the state as managed state.
std::shared_ptr<AppState> register_app_state(const shell::AppHandle& app,
                                             std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                             events::bus::EventBus event_bus,
                                             const std::function<void(AppState&)>& start_watchers = {});

}  // namespace tessaroke::commands
