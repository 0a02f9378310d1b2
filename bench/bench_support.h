#pragma once
// What the provider benchmarks share: timing a historical scan and the parse-only floor it is
// held against, order statistics of samples, and waiting for a session's next event.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <functional>
#include <thread>
#include <string_view>
#include <iostream>
#include <optional>
#include <variant>
#include <vector>

#include <cstdlib>
#include <sys/resource.h>

#include <fmt/format.h>
#include <simdjson.h>

#include "common/atomic_writer.h"
#include "common/files.h"
#include "common/sync_batch.h"
#include "database/connection.h"
#include "database/migrations.h"
#include "events/bus.h"
#include "providers/common/canonical_path.h"
#include "providers/common/db_helpers.h"
#include "providers/common/historical_scan.h"
#include "providers/common/session_info.h"
#include "result.h"
#include "shell/plugins/sql/migrate.h"
#include "sqlite/sqlite.h"

namespace tessaroke::bench {

inline double cpu_seconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `scan` on `workers` workers (0: one per core) and prints "sessions= seconds= cpu_seconds=
// workers= peak_rss_kb=" for bench/run; 1 when the scan fails.
inline int timed_scan(std::size_t workers,
                      const std::function<Result<std::vector<providers::common::session_info::SessionInfo>>()>& scan) {
    providers::common::historical_scan::set_worker_count(workers);
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto sessions = scan();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    if (!sessions) {
        std::cerr << "scan failed: " << sessions.error() << '\n';
        return 1;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("sessions={} seconds={:.6f} cpu_seconds={:.6f} workers={} peak_rss_kb={}\n", sessions->size(), seconds,
               cpu, providers::common::historical_scan::worker_count(), usage.ru_maxrss);
    return 0;
}

// The process's resident memory now, from /proc; 0 where it cannot be read.
inline std::uint64_t resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

// Waits until the session has a row (a watcher's start-up pass records the sessions it finds);
// false after a long wait.
inline bool wait_for_row(const std::string& session_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        const auto found = tessaroke::database::with_connection_mut(
            [&](tessaroke::database::Connection& connection) -> tessaroke::Result<bool> {
                auto statement = TRY(connection.prepare("SELECT 1 FROM agent_sessions WHERE session_id = ?"));
                TRY(statement.bind_all({session_id}));
                return TRY(statement.step());
            });
        if (found && *found) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::cerr << "the start-up pass recorded no row for " << session_id << "\n";
    return false;
}

// For a first change to a session its watcher's start-up pass finds unchanged: a watcher
// started with `start` before the one measured records the session and is released.
template <class Start>
bool record_with_a_first_watcher(const Start& start, const std::string& session_id) {
    auto watcher = start();
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return false;
    }
    const bool recorded = wait_for_row(session_id);
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    finished(std::chrono::seconds(60));
    return recorded;
}

// Waits until the provider's watcher has read again the sessions its start-up pass found
// unchanged (its log says so); false after a long wait.
inline bool wait_for_rebuilt(const std::string& provider) {
    const char* home = std::getenv("HOME");
    const std::filesystem::path log = std::filesystem::path(home != nullptr ? home : "") / ".tessaroke/logs" / (provider + ".log");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line.find("unchanged sessions read again") != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cerr << "the watcher read no unchanged session again\n";
    return false;
}

// A migrated database in the fresh home, opened by the database layer, as at start-up.
inline bool open_database() {
    const auto path = tessaroke::database::database_path();
    if (!path) {
        std::cerr << path.error() << '\n';
        return false;
    }
    std::filesystem::create_directories(path->parent_path());
    {
        auto connection = tessaroke::sqlite::Connection::open(*path);
        if (!connection) {
            std::cerr << connection.error() << '\n';
            return false;
        }
        const auto& all = tessaroke::database::migrations();
        const std::vector<tessaroke::shell::plugins::sql::Migration> migrations(all.begin(), all.end());
        if (auto applied = tessaroke::shell::plugins::sql::apply_migrations(*connection, migrations); !applied) {
            std::cerr << applied.error() << '\n';
            return false;
        }
    }
    if (auto opened = tessaroke::database::init_database(); !opened) {
        std::cerr << opened.error() << '\n';
        return false;
    }
    return true;
}

// The scan command's work (scan, then rows, then the reply's text) twice in a fresh database in `root` (made HOME):
// the first converts and records every session, the second finds nothing changed. Prints
// "sessions= first_seconds= rescan_seconds= unchanged= workers=" for bench/run; 1 on failure.
inline int timed_rescan(const std::filesystem::path& root, std::string_view provider,
                        const std::function<Result<std::vector<providers::common::session_info::SessionInfo>>()>& scan) {
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);  // what a scan keeps for a restart stays in the home
    if (!open_database()) {
        return 1;
    }
    providers::common::historical_scan::set_worker_count(0);
    std::size_t found = 0;
    std::size_t unchanged = 0;
    // TESSAROKE_BENCH_REPLIES=<folder>: each pass's reply is kept there (first.json, again.json),
    // so that a change can be checked to give the same bytes.
    const char* replies = std::getenv("TESSAROKE_BENCH_REPLIES");
    int passes = 0;
    const auto pass = [&]() -> std::optional<double> {
        const auto start = std::chrono::steady_clock::now();
        const auto sessions = scan();
        if (!sessions) {
            std::cerr << "scan failed: " << sessions.error() << '\n';
            return std::nullopt;
        }
        const auto recorded = providers::common::db_helpers::record_historical_sessions(
            provider, *sessions, [](std::uint64_t) {}, [](const auto&, const std::string&) {});
        if (recorded.unrecorded > 0) {
            std::cerr << "rows refused: " << recorded.first_error << '\n';
            return std::nullopt;
        }
        // And the reply that lists them, as the scan command sends it.
        const auto reply = providers::common::session_info::to_reply_text(*sessions);
        if (!reply) {
            std::cerr << "reply failed: " << reply.error() << '\n';
            return std::nullopt;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (replies != nullptr) {
            std::ofstream(std::filesystem::path(replies) / (passes == 0 ? "first.json" : "again.json"),
                          std::ios::binary | std::ios::trunc)
                << *reply;
        }
        ++passes;
        found = sessions->size();
        unchanged = static_cast<std::size_t>(std::count_if(sessions->begin(), sessions->end(),
                                                            [](const auto& session) { return session.recorded; }));
        return seconds;
    };
    // The first pass is a first import: without the canonical files and the cache an earlier
    // benchmark of the home left, it creates every file rather than replacing it.
    for (const auto& left : {providers::common::canonical_path::provider_folder(provider), std::optional(root / ".cache")}) {
        std::error_code ignored;
        if (left) {
            std::filesystem::remove_all(*left, ignored);
        }
    }
    const auto first = pass();
    const auto again = first ? pass() : std::nullopt;
    database::reset_for_tests();
    if (const auto path = database::database_path()) {
        // Later benchmarks of the same home start without rows, as before this one.
        for (const char* end : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            if (replies != nullptr) {  // the rows too, kept beside the replies for the same check
                std::filesystem::copy_file(path->string() + end, std::filesystem::path(replies) / (std::string("rows.sqlite") + end),
                                           std::filesystem::copy_options::overwrite_existing, ignored);
            }
            std::filesystem::remove(path->string() + end, ignored);
        }
    }
    if (!again) {
        return 1;
    }
    fmt::print("sessions={} first_seconds={:.6f} rescan_seconds={:.6f} unchanged={} workers={}\n", found, *first,
               *again, unchanged, providers::common::historical_scan::worker_count());
    return 0;
}

// What the stand-in for a read-only token reporter parses in one text: every JSON value in it
// (a pretty-printed document as one, else line by line); how many parsed. `all` lies inside a
// buffer with simdjson::SIMDJSON_PADDING readable bytes after it (`padded`), or is copied.
inline std::uint64_t parse_values(simdjson::dom::parser& parser, std::string_view all, bool padded) {
    // A document whose first line is not a value by itself (pretty-printed JSON) is parsed
    // whole. Every line of a padded text lies inside its buffer, so none needs a copy.
    const auto first = all.substr(0, all.find('\n'));
    if (parser.parse(first.data(), first.size(), !padded).error()) {
        return parser.parse(all.data(), all.size(), !padded).error() ? 0 : 1;
    }
    std::uint64_t values = 0;
    std::string_view rest = all;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (!line.empty() && !parser.parse(line.data(), line.size(), !padded).error()) {
            ++values;
        }
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return values;
}

// What one unit of the stand-in's work read: its bytes and the values parsed.
struct ParsedUnit {
    std::uint64_t bytes = 0;
    std::uint64_t values = 0;
};

// The stand-in's frame: `units` units of work spread over `workers` threads (0: as many as the
// scan uses), each thread with a parser and the worker `make_worker()` gives it (a callable
// (unit, parser) -> ParsedUnit, holding what the thread keeps open). Nothing is converted or
// written. Prints "parse_only_seconds= parse_only_cpu_seconds= files= bytes= values=" with
// `files` as given.
template <typename MakeWorker>
int timed_parse_work(std::size_t units, std::size_t workers, std::size_t files, MakeWorker make_worker) {
    if (workers == 0) {
        providers::common::historical_scan::set_worker_count(0);
        workers = providers::common::historical_scan::worker_count();
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> values{0};
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                simdjson::dom::parser parser;
                auto worker = make_worker();
                for (std::size_t i = next++; i < units; i = next++) {
                    const ParsedUnit parsed = worker(i, parser);
                    bytes += parsed.bytes;
                    values += parsed.values;
                }
            });
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("parse_only_seconds={:.6f} parse_only_cpu_seconds={:.6f} files={} bytes={} values={}\n", seconds,
               cpu_seconds() - cpu_start, files, bytes.load(), values.load());
    return 0;
}

// A file's whole text as a reporter would read it; nothing when it cannot be read.
using FileLoader = std::function<std::optional<simdjson::padded_string>(const std::filesystem::path&)>;

// One file of the stand-in's work: read whole (by `load` when given: a compressed file
// decompressed, as any reader must), its values parsed.
inline ParsedUnit parse_file(simdjson::dom::parser& parser, const std::filesystem::path& file,
                             const FileLoader& load = {}) {
    std::optional<simdjson::padded_string> text;
    if (load) {
        text = load(file);
    } else if (auto read = simdjson::padded_string::load(file.string()); !read.error()) {
        text = std::move(read).value_unsafe();
    }
    if (!text) {
        return {};
    }
    const std::string_view all(*text);
    return {all.size(), parse_values(parser, all, true)};
}

// A stand-in for a read-only token reporter, the floor a scan is held against: each file read
// whole and every JSON value in it parsed, files spread over `workers` threads (0: as many as
// the scan uses). Nothing is converted or written.
inline int timed_parse_only(const std::vector<std::filesystem::path>& files, std::size_t workers = 0,
                            const FileLoader& load = {}) {
    return timed_parse_work(files.size(), workers, files.size(), [&] {
        return [&](std::size_t i, simdjson::dom::parser& parser) { return parse_file(parser, files[i], load); };
    });
}

// The sample at fraction `p` of the sorted samples (0.5: the median); 0 without samples.
inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}
inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The next SessionUpdated whose size differs from `previous`, or nothing after `wait`.
inline std::optional<events::types::SessionEvent> next_event(events::bus::EventReceiver& events,
                                                             std::uint64_t previous,
                                                             std::chrono::milliseconds wait = std::chrono::seconds(120)) {
    for (;;) {
        auto received = events.recv_for(wait);
        auto* event = std::get_if<events::types::SessionEvent>(&received);
        if (event == nullptr) {
            return std::nullopt;
        }
        if (std::get<events::types::SessionUpdated>(event->payload).file_size != previous) {
            return *event;
        }
    }
}

// The write floor: the canonical files `scan` of the home `root` (made HOME) writes for `provider`,
// the scan untimed, read into memory, then written again as the scan writes them, on `workers`
// workers (0: one per core): each whole in one write to a file with no name, put in place, then
// one flush of the file system. Prints "write_floor_seconds= write_floor_cpu_seconds= files=
// bytes=" for bench/run; 1 on failure.
inline int timed_write_floor(const std::filesystem::path& root, std::string_view provider, std::size_t workers,
                             const std::function<Result<std::vector<providers::common::session_info::SessionInfo>>()>& scan) {
    setenv("HOME", root.c_str(), 1);
    if (const auto scanned = scan(); !scanned) {
        std::cerr << "scan failed: " << scanned.error() << '\n';
        return 1;
    }
    const auto cache = root / ".tessaroke" / "sessions" / provider;
    std::vector<std::string> texts;
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
        if (entry.is_regular_file()) {
            auto text = common::read_file(entry.path());
            if (!text) {
                std::cerr << text.error() << '\n';
                return 1;
            }
            bytes += text->size();
            texts.push_back(std::move(*text));
        }
    }
    const auto into = cache.parent_path() / (cache.filename().string() + "-write-floor");
    std::filesystem::remove_all(into);
    std::filesystem::create_directories(into);
    providers::common::historical_scan::set_worker_count(workers);
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    common::SyncBatch written;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    providers::common::historical_scan::on_workers(texts.size(), [&] {
        const common::DeferringSync deferring(written);
        for (std::size_t i = next++; i < texts.size(); i = next++) {
            auto file = common::AtomicFileWriter::open(into / fmt::format("{}.jsonl", i));
            if (!file || !file->write(texts[i]) || !file->commit()) {
                failed = true;
            }
        }
    });
    const bool synced = written.sync().has_value();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    std::filesystem::remove_all(into);
    if (failed || !synced) {
        std::cerr << "the write floor failed to write\n";
        return 1;
    }
    fmt::print("write_floor_seconds={:.6f} write_floor_cpu_seconds={:.6f} files={} bytes={}\n", seconds, cpu,
               texts.size(), bytes);
    return 0;
}

}  // namespace tessaroke::bench
