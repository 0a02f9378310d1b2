#include "events/handlers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/broadcast.h"
#include "database/connection.h"
#include "database/sessions.h"
#include "database/uploads.h"
#include "logging/logging.h"
#include "providers/common/db_helpers.h"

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
class PendingEvents {
public:
    void push(types::SessionEvent event) {
        {
            std::lock_guard lock(mutex_);
            std::string key = event.provider + '\0' + std::string(session_of(event.payload));
            const auto last = last_of_session_.find(key);
            if (last != last_of_session_.end() && std::holds_alternative<types::SessionUpdated>(event.payload) &&
                std::holds_alternative<types::SessionUpdated>(queue_[last->second - taken_].payload)) {
                queue_[last->second - taken_] = std::move(event);
                return;
            }
            last_of_session_[std::move(key)] = taken_ + queue_.size();
            queue_.push_back(std::move(event));
        }
        ready_.notify_one();
    }

    // The next event in the order taken; none once closed with nothing left to record (or
    // closed with `abandon`).
    std::optional<types::SessionEvent> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty() || abandoned_) {
            return std::nullopt;
        }
        types::SessionEvent event = std::move(queue_.front());
        queue_.pop_front();
        const auto last = last_of_session_.find(event.provider + '\0' + std::string(session_of(event.payload)));
        if (last != last_of_session_.end() && last->second == taken_) {
            last_of_session_.erase(last);
        }
        ++taken_;
        return event;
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
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<types::SessionEvent> queue_;
    std::uint64_t taken_ = 0;  // events popped so far: the position of queue_'s front
    std::unordered_map<std::string, std::uint64_t> last_of_session_;  // its last queued position
    bool closed_ = false;
    bool abandoned_ = false;
};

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

std::jthread DatabaseEventHandler::start(DatabaseEventHandler handler) {
    auto events = handler.event_bus_.subscribe();
    auto shutdown = handler.shutdown_.subscribe();
    return std::jthread([handler = std::move(handler), events = std::move(events),
                         shutdown = std::move(shutdown)](std::stop_token stop) mutable {
        // The receiver is all the loop needs of the bus; holding a sender too would keep the
        // bus open for ever. The shutdown sender stays, so that channel closes only with us.
        { auto released = std::move(handler.event_bus_); }
        PendingEvents pending;
        std::jthread taker([&](std::stop_token taker_stop) {
            run_consumer(
                std::move(events), std::move(shutdown), taker_stop, kDatabaseLines,
                [&](const types::SessionEvent& event) {
                    pending.push(event);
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
        while (auto event = pending.pop()) {
            if (auto done = handler.handle_event(*event); !done) {
                log_line(event->provider, "ERROR", fmt::format("Database handler error: {}", done.error()));
            }
        }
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
