#pragma once
// What the provider benchmarks share: timing a historical scan, order statistics of samples,
// and waiting for a session's next event.

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <variant>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "events/bus.h"
#include "providers/common/historical_scan.h"
#include "providers/common/session_info.h"
#include "result.h"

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

}  // namespace tessaroke::bench
