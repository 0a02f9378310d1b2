#include "events/handlers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/broadcast.h"
#include "database/connection.h"
#include "database/sessions.h"
#include "database/uploads.h"
#include "logging/logging.h"
#include "config/provider_config.h"
#include "providers/common/db_helpers.h"
#include "providers/common/startup_scan.h"
#include "providers/session_scanner.h"

namespace tessaroke::events::handlers {
namespace {

constexpr std::string_view kEventsLog = "events";

struct ConsumerLines {
    std::string_view closed;
    std::string_view shutdown;
};

constexpr ConsumerLines kDatabaseLines{"Database handler stopped (event bus closed)",
                                       "Database handler gracefully shutting down"};
constexpr ConsumerLines kFrontendLines{"Frontend handler stopped (event bus closed)",
                                       "Frontend handler gracefully shutting down"};

void log_line(std::string_view name, std::string_view level, std::string_view message) {
    static_cast<void>(logging::log_provider_event(name, level, message));
}

// The loop both consumers share. A stop request on the thread (process teardown, tests) ends it
// without a line: it is neither a closed bus nor the shutdown signal.
template <typename OnEvent, typename OnLag>
void run_consumer(bus::EventReceiver events, common::BroadcastReceiver<common::Unit> shutdown, std::stop_token stop,
                  const ConsumerLines& lines, OnEvent&& on_event, OnLag&& on_lag) {
    common::Select select(events, shutdown);
    while (!stop.stop_requested()) {
        auto outcome = select.next(stop);
        if (outcome.second) {
            // A message, a lag or a close of the shutdown channel all mean: stop.
            log_line(kEventsLog, "INFO", lines.shutdown);
            return;
        }
        if (!outcome.first) {
            continue;  // stop requested
        }
        auto& received = *outcome.first;
        if (auto* event = std::get_if<types::SessionEvent>(&received)) {
            on_event(*event);
        } else if (auto* lagged = std::get_if<common::Lagged>(&received)) {
            on_lag(lagged->count);
        } else if (std::holds_alternative<common::Closed>(received)) {
            log_line(kEventsLog, "INFO", lines.closed);
            return;
        }
    }
}

std::string_view session_of(const types::SessionEventPayload& payload) {
    return std::visit([](const auto& kind) -> std::string_view { return kind.session_id; }, payload);
}

// What the database consumer took from the bus and has not recorded yet. The bus keeps only so
// many events for a reader that falls behind, and recording one takes far longer than taking
// it: taking runs on a thread of its own, so a burst of sessions is never lost to a slow disk.
// An update still waiting is replaced by a newer one of the same session (recording derives
// everything from the canonical file), unless another event of the session came between them.
// At most `limit` wait: beyond it, an event that replaces none is dropped and its provider
// noted, to be scanned again (taking never blocks, since that would lose events at the bus).
class PendingEvents {
public:
    enum class Pushed { queued, dropped_first, dropped };

    explicit PendingEvents(std::size_t limit) : limit_(limit) {}

    Pushed push(types::SessionEvent event) {
        {
            std::lock_guard lock(mutex_);
            std::string key = key_of(event);
            const auto last = last_of_session_.find(key);
            if (last != last_of_session_.end() && std::holds_alternative<types::SessionUpdated>(event.payload) &&
                std::holds_alternative<types::SessionUpdated>(queue_[last->second - taken_].payload)) {
                queue_[last->second - taken_] = std::move(event);
                return Pushed::queued;
            }
            if (queue_.size() >= limit_) {
                const bool first = overflowed_.empty();
                overflowed_.insert(event.provider);
                return first ? Pushed::dropped_first : Pushed::dropped;
            }
            last_of_session_[std::move(key)] = taken_ + queue_.size();
            queue_.push_back(std::move(event));
        }
        ready_.notify_one();
        return Pushed::queued;
    }

    // Up to `count` events in the order taken; none once closed with nothing left to record (or
    // closed with `abandon`).
    std::optional<std::vector<types::SessionEvent>> take(std::size_t count) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty() || abandoned_) {
            return std::nullopt;
        }
        std::vector<types::SessionEvent> run;
        while (!queue_.empty() && run.size() < count) {
            types::SessionEvent event = std::move(queue_.front());
            queue_.pop_front();
            const auto last = last_of_session_.find(key_of(event));
            if (last != last_of_session_.end() && last->second == taken_) {
                last_of_session_.erase(last);
            }
            ++taken_;
            run.push_back(std::move(event));
        }
        return run;
    }

    // Puts `run[from..]`, taken last and not recorded, back in front, where it was.
    void put_back(std::vector<types::SessionEvent>&& run, std::size_t from) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = run.size(); i > from; --i) {
            --taken_;
            // A newer event of its session waiting behind keeps its place as the session's last.
            last_of_session_.try_emplace(key_of(run[i - 1]), taken_);
            queue_.push_front(std::move(run[i - 1]));
        }
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    // The providers of the events dropped since the last call; empty while any event waits.
    std::set<std::string> take_overflowed() {
        std::lock_guard lock(mutex_);
        return queue_.empty() ? std::exchange(overflowed_, {}) : std::set<std::string>{};
    }

    // Waits up to `timeout` for a close; whether one came.
    bool wait_for_close(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return ready_.wait_for(lock, timeout, [&] { return closed_; });
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void close(bool abandon) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            abandoned_ = abandon;
        }
        ready_.notify_all();
    }

private:
    static std::string key_of(const types::SessionEvent& event) {
        return event.provider + '\0' + std::string(session_of(event.payload));
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    const std::size_t limit_;
    std::deque<types::SessionEvent> queue_;
    std::uint64_t taken_ = 0;  // events popped so far: the position of queue_'s front
    std::unordered_map<std::string, std::uint64_t> last_of_session_;  // its last queued position
    std::set<std::string> overflowed_;
    bool closed_ = false;
    bool abandoned_ = false;
};

// A run holds the connection (and so every other database call of the process) while it records:
// it stays short. Its first wait for another program's lock is bounded, and while that program
// keeps it the run is tried again with a short wait after a pause, so the page's calls get
// the connection in between.
constexpr std::size_t kRunEvents = 512;
constexpr auto kRunTime = std::chrono::milliseconds(250);
constexpr auto kLockWait = std::chrono::milliseconds(2000);
constexpr auto kRetryWait = std::chrono::milliseconds(100);
constexpr auto kRetryPause = std::chrono::milliseconds(1000);

// The row's stored file facts, so that a completion changes only its times.
struct StoredFileFacts {
    std::string file_name;
    std::string file_path;
    std::int64_t file_size = 0;
    std::optional<std::string> file_hash;
};

Result<StoredFileFacts> read_stored_file_facts(const std::string& session_id) {
    return database::with_connection_mut([&](database::Connection& connection) -> Result<StoredFileFacts> {
        auto statement = TRY(connection.prepare(
            "SELECT file_name, file_path, file_size, file_hash FROM agent_sessions WHERE session_id = ?"));
        TRY(statement.bind_all({database::SqlValue(session_id)}));
        if (!TRY(statement.step())) {
            return fail(fmt::format("Session {} not found in database", session_id));
        }
        StoredFileFacts facts;
        facts.file_name = TRY(statement.text(0));
        facts.file_path = TRY(statement.text(1));
        facts.file_size = TRY(statement.integer(2));
        facts.file_hash = TRY(statement.optional_text(3));
        return facts;
    });
}

}  // namespace

DatabaseActions production_database_actions() {
    DatabaseActions actions;
    actions.insert_session_immediately = &providers::common::db_helpers::insert_session_immediately;
    actions.complete_session = [](const types::SessionCompleted& completed) -> Result<void> {
        // The completed kind carries only the times; the file facts are the row's own, and the
        // absent working folder, branch and commit leave the stored ones in place.
        auto facts = TRY(read_stored_file_facts(completed.session_id));
        return database::update_session({.session_id = completed.session_id,
                                         .file_name = facts.file_name,
                                         .file_path = facts.file_path,
                                         .file_size = facts.file_size,
                                         .file_hash = facts.file_hash,
                                         .session_start_time = completed.start_time,
                                         .session_end_time = completed.end_time});
    };
    actions.mark_session_sync_failed = [](const std::string& session_id, const std::string& reason) -> Result<void> {
        return database::mark_session_sync_failed(session_id, reason);
    };
    actions.in_write_lock = [](std::chrono::milliseconds lock_wait, const std::function<void()>& record) -> Result<void> {
        auto batch = database::Batch::open(lock_wait);
        if (!batch) {
            if (database::is_locked_error(batch.error())) {
                return fail(std::move(batch.error()));
            }
            // No connection, or one that may not write: each event meets that on its own.
            record();
            return {};
        }
        record();
        return batch->commit();
    };
    actions.rescan = [](const std::string& provider) {
        const auto config = config::load_provider_config(provider);
        if (!config || !config->enabled) {
            return;
        }
        providers::common::startup_scan::catch_up(provider, [&] {
            return providers::session_scanner::scan_all_sessions_filtered(
                provider, config->home_directory, providers::common::startup_scan::selection_of(*config));
        });
    };
    return actions;
}

// ---- database consumer ----

DatabaseEventHandler::DatabaseEventHandler(bus::EventBus event_bus, shutdown::ShutdownCoordinator shutdown,
                                           DatabaseActions actions)
    : event_bus_(std::move(event_bus)), shutdown_(std::move(shutdown)), actions_(std::move(actions)) {}

Result<void> DatabaseEventHandler::handle_event(const types::SessionEvent& event) const {
    return std::visit(
        [&](const auto& payload) -> Result<void> {
            using Payload = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<Payload, types::SessionUpdated>) {
                // A live detection: no content hash yet.
                return actions_.insert_session_immediately({.provider = event.provider,
                                                            .project_name = payload.project_name,
                                                            .session_id = payload.session_id,
                                                            .file_path = std::filesystem::path(payload.file_path),
                                                            .file_size = payload.file_size,
                                                            .is_historical = false,
                                                            .git_branch = payload.git_branch,
                                                            .git_commit = payload.git_commit,
                                                            .source_signature = payload.source_signature,
                                                            .source_project = payload.source_project});
            } else if constexpr (std::is_same_v<Payload, types::SessionCompleted>) {
                return actions_.complete_session(payload);
            } else {
                return actions_.mark_session_sync_failed(payload.session_id, payload.reason);
            }
        },
        event.payload);
}

namespace {

// Records what waits in runs until the queue closes (see DatabaseEventHandler::start).
void record_events(const DatabaseEventHandler& handler, const DatabaseActions& actions, PendingEvents& pending) {
    // Why the last run could not be kept, once it has been said; none while runs are kept.
    std::optional<std::string> held_back;
    while (auto run = pending.take(kRunEvents)) {
        std::size_t done = 0;
        const auto record_run = [&] {
            const auto started = std::chrono::steady_clock::now();
            while (done < run->size()) {
                const types::SessionEvent& event = (*run)[done++];
                if (auto handled = handler.handle_event(event); !handled) {
                    log_line(event.provider, "ERROR", fmt::format("Database handler error: {}", handled.error()));
                }
                if (std::chrono::steady_clock::now() - started >= kRunTime) {
                    break;
                }
            }
        };
        Result<void> kept;
        if (actions.in_write_lock) {
            kept = actions.in_write_lock(held_back ? kRetryWait : kLockWait, record_run);
        } else {
            record_run();
        }
        if (kept) {
            if (held_back) {
                log_line(kEventsLog, "INFO", "Database handler recording again: the database can be written");
                held_back.reset();
            }
            pending.put_back(std::move(*run), done);
            for (const auto& provider : pending.take_overflowed()) {
                if (actions.rescan) {
                    actions.rescan(provider);
                }
            }
            continue;
        }
        // Nothing of the run was kept: it waits, in order, for the next try.
        pending.put_back(std::move(*run), 0);
        const std::string reason =
            database::is_locked_error(kept.error()) ? database::locked_error_text(kept.error()) : kept.error();
        if (pending.closed()) {
            log_line(kEventsLog, "ERROR",
                     fmt::format("Database handler stopped with {} events unrecorded: {}", pending.size(), reason));
            return;
        }
        if (!held_back) {
            log_line(kEventsLog, "WARN",
                     fmt::format("{}; {} events wait until it can be written", reason, pending.size()));
            held_back = reason;
        }
        pending.wait_for_close(kRetryPause);
    }
}

}  // namespace

std::jthread DatabaseEventHandler::start(DatabaseEventHandler handler) {
    auto events = handler.event_bus_.subscribe();
    auto shutdown = handler.shutdown_.subscribe();
    return std::jthread([handler = std::move(handler), events = std::move(events),
                         shutdown = std::move(shutdown)](std::stop_token stop) mutable {
        // The receiver is all the loop needs of the bus; holding a sender too would keep the
        // bus open for ever. The shutdown sender stays, so that channel closes only with us.
        { auto released = std::move(handler.event_bus_); }
        PendingEvents pending(handler.actions_.waiting_limit);
        std::jthread taker([&](std::stop_token taker_stop) {
            run_consumer(
                std::move(events), std::move(shutdown), taker_stop, kDatabaseLines,
                [&](const types::SessionEvent& event) {
                    if (pending.push(event) == PendingEvents::Pushed::dropped_first) {
                        log_line(kEventsLog, "ERROR",
                                 fmt::format("Database handler dropped events: {} are waiting to be recorded; "
                                             "their providers are scanned again once those are",
                                             handler.actions_.waiting_limit));
                    }
                    if (handler.actions_.taken) {
                        handler.actions_.taken(event);
                    }
                },
                [](std::uint64_t lost) {
                    log_line(kEventsLog, "ERROR", fmt::format("Database handler lagged {} events", lost));
                });
            // A closed bus or the shutdown signal: what was taken is still recorded. A stop
            // request (teardown) leaves it.
            pending.close(taker_stop.stop_requested());
        });
        const std::stop_callback forward(stop, [&] { taker.request_stop(); });
        record_events(handler, handler.actions_, pending);
    });
}

// ---- front-end consumer ----

FrontendEventHandler::FrontendEventHandler(shell::AppHandle app_handle, bus::EventBus event_bus,
                                           shutdown::ShutdownCoordinator shutdown)
    : app_handle_(std::move(app_handle)), event_bus_(std::move(event_bus)), shutdown_(std::move(shutdown)) {}

std::jthread FrontendEventHandler::start(FrontendEventHandler handler) {
    auto events = handler.event_bus_.subscribe();
    auto shutdown = handler.shutdown_.subscribe();
    return std::jthread([handler = std::move(handler), events = std::move(events),
                         shutdown = std::move(shutdown)](std::stop_token stop) mutable {
        { auto released = std::move(handler.event_bus_); }
        run_consumer(
            std::move(events), std::move(shutdown), stop, kFrontendLines,
            [&](const types::SessionEvent& event) {
                if (auto* updated = std::get_if<types::SessionUpdated>(&event.payload)) {
                    handler.app_handle_.emit("session-updated", shell::Json(updated->session_id));
                } else if (auto* completed = std::get_if<types::SessionCompleted>(&event.payload)) {
                    handler.app_handle_.emit("session-completed", shell::Json(completed->session_id));
                }
            },
            [](std::uint64_t) {});
    });
}

}  // namespace tessaroke::events::handlers
