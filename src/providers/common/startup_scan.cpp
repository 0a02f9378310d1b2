/*
 * Turns the project setting into a scan filter, and runs a provider's scan so that its unrecorded
 * sessions get written. The catch-up passes its gates in order: open database, successful scan,
 * something unrecorded. Each early exit returns normally, so the caller learns of trouble only
 * from the log.
 */
#include "providers/common/startup_scan.h"

#include <algorithm>

#include <fmt/format.h>

#include "database/connection.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/db_helpers.h"

namespace tessaroke::providers::common::startup_scan {

std::optional<std::vector<std::string>> selection_of(const config::ProviderConfig& config) {
    if (config.project_selection == "ALL") {
        return std::nullopt;
    }
    // An empty list stays an empty list, distinct from nullopt; only the exact text "ALL" lifts
    // the filter.
    return config.selected_projects;
}

void catch_up(std::string_view provider_id,
              const std::function<Result<std::vector<session_info::SessionInfo>>()>& scan) {
    // Without the database nothing converted could be recorded, and nothing tells what is unchanged.
    if (!database::with_connection_mut([](database::Connection&) -> Result<void> { return {}; })) {
        canonical_sink::log_line(provider_id, "DEBUG", "Start-up scan skipped: the database is not open");
        return;
    }
    auto scanned = scan();
    if (!scanned) {
        canonical_sink::log_line(provider_id, "WARN", fmt::format("⚠ Start-up scan failed: {}", scanned.error()));
        return;
    }
    const auto& sessions = *scanned;
    const auto converted = std::count_if(sessions.begin(), sessions.end(),
                                         [](const session_info::SessionInfo& session) { return !session.recorded; });
    if (converted == 0) {
        return;  // nothing to write
    }
    // The whole list goes in, recorded sessions included, so skipping those is left to the callee.
    db_helpers::record_historical_sessions(
        provider_id, sessions, [](std::uint64_t) {},
        [&](const session_info::SessionInfo& session, const std::string& error) {
            canonical_sink::log_line(provider_id, "WARN",
                                     fmt::format("⚠ Failed to insert session {}: {}", session.session_id, error));
        });
    // Both numbers come from the scan, not the write: 10 sessions with 3 unrecorded give 3 and 7,
    // even if an insert failed.
    canonical_sink::log_line(provider_id, "INFO",
                             fmt::format("🔄 Start-up scan: {} new or changed sessions converted, {} unchanged",
                                         converted, sessions.size() - static_cast<std::size_t>(converted)));
}

}  // namespace tessaroke::providers::common::startup_scan
