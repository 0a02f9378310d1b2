#include "providers/cursor/scanner.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/time.h"
#include "common/utf8.h"
#include "logging/logging.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/historical_scan.h"
#include "providers/cursor/converter.h"
#include "providers/cursor/discovery.h"

namespace tessaroke::providers::cursor::scanner {
namespace {

using canonical::CanonicalMessage;
using common::session_info::SessionInfo;
namespace sink = providers::common::canonical_sink;
namespace historical_scan = providers::common::historical_scan;

constexpr std::string_view kProvider = "cursor";
constexpr std::string_view kTarget = "tessaroke::providers::cursor::scanner";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<common::session_info::DateTime> parse_time(const std::string& text) {
    const auto millis = tessaroke::common::parse_rfc3339_millis(text);
    if (!millis) {
        return std::nullopt;
    }
    return common::session_info::DateTime(std::chrono::milliseconds(*millis));
}

void log_stats(const std::string& session_id, const db::ChatSnapshot& chat, const ConvertedChat& converted) {
    std::size_t user_json = 0, user_proto = 0, assistant_json = 0, assistant_proto = 0, system = 0, tool_use = 0,
                tool_result = 0;
    // The source kind of a message is not kept on it; a JSON message's metadata says "json".
    for (const auto& message : converted.messages) {
        const bool from_json = message.provider_metadata && message.provider_metadata->contains("format");
        const auto& role = message.message.role;
        if (role == "user") {
            ++(from_json ? user_json : user_proto);
        } else if (role == "assistant") {
            ++(from_json ? assistant_json : assistant_proto);
        } else if (role == "system") {
            ++system;
        }
        if (const auto* blocks = std::get_if<std::vector<canonical::ContentBlock>>(&message.message.content)) {
            for (const auto& block : *blocks) {
                tool_use += std::holds_alternative<canonical::ToolUseBlock>(block);
                tool_result += std::holds_alternative<canonical::ToolResultBlock>(block);
            }
        }
    }
    if (chat.messages.empty()) {
        return;
    }
    logging::app_info(kTarget,
                      fmt::format("Conversion stats for session {}: {} messages ({} user [{} JSON + {} protobuf], {} "
                                  "assistant [{} JSON + {} protobuf], {} system, {} tool_use, {} tool_result, {} "
                                  "skipped, {} failed)",
                                  session_id, converted.messages.size(), user_json + user_proto, user_json, user_proto,
                                  assistant_json + assistant_proto, assistant_json, assistant_proto, system, tool_use,
                                  tool_result, 0, converted.blob_errors.size()));
}

// Start-up handling of one chat; the number of messages written.
Result<std::size_t> process_session(const events::bus::EventBus& bus, const Selection& selection,
                                    const types::CursorSession& found) {
    auto chat = TRY(read_chat_folder(found.db_path.parent_path()));
    if (!is_selected(selection, chat.session.project_name())) {
        return 0;
    }
    const auto lock = sink::lock_session_writes(kProvider, chat.session.session_id);
    const ConvertedChat converted = convert_chat(chat.session, chat.snapshot);
    for (const auto& error : converted.blob_errors) {
        logging::app_warn(kTarget, fmt::format("Failed to convert blob in session {}: {}", chat.session.session_id, error));
    }
    log_stats(chat.session.session_id, chat.snapshot, converted);
    if (converted.messages.empty()) {
        return 0;
    }
    const auto written = TRY(sink::write_canonical_transcript(kProvider, chat.session.cwd, chat.session.session_id,
                                                              canonical::to_transcript_lenient(converted.messages)));
    TRY(bus.publish(kProvider, events::types::SessionUpdated{chat.session.session_id, chat.session.project_name(),
                                                             written.path.string(), written.size}));
    return converted.messages.size();
}

Result<std::optional<SessionInfo>> scan_one(const Selection& selected, const historical_scan::Candidate& candidate) {
    auto chat = TRY(read_chat_folder(candidate.source.parent_path()));
    if (chat.snapshot.messages.empty()) {
        return fail("Empty session (no messages)");
    }
    const std::string project_name = chat.session.project_name();
    if (!is_selected(selected, project_name)) {
        return std::nullopt;
    }
    const auto lock = sink::lock_session_writes(kProvider, chat.session.session_id);
    ConvertedChat converted = convert_chat(chat.session, chat.snapshot);
    auto& messages = converted.messages;
    if (messages.empty()) {
        return fail("No valid messages after conversion");
    }
    std::stable_sort(messages.begin(), messages.end(),
                     [](const CanonicalMessage& a, const CanonicalMessage& b) { return a.timestamp < b.timestamp; });
    auto written = sink::write_canonical_transcript(kProvider, chat.session.cwd, chat.session.session_id,
                                                    canonical::to_transcript_lenient(messages));
    if (!written) {
        return fail(fmt::format("Failed to write canonical file: {}", written.error()));
    }
    SessionInfo info;
    info.provider = kProvider;
    info.project_name = project_name;
    info.session_id = chat.session.session_id;
    const std::string file_name = written->path.filename().string();
    info.file_name = tessaroke::common::is_valid_utf8(file_name) ? file_name : "unknown.jsonl";
    info.file_path = written->path;
    info.file_size = written->size;
    info.session_start_time = parse_time(messages.front().timestamp);
    info.session_end_time = parse_time(messages.back().timestamp);
    if (info.session_start_time && info.session_end_time) {
        info.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*info.session_end_time -
                                                                                 *info.session_start_time)
                               .count();
    }
    info.cwd = messages.front().cwd;
    return info;
}

}  // namespace

bool is_selected(const Selection& selection, const std::string& project_name) {
    return !selection || std::find(selection->begin(), selection->end(), project_name) != selection->end();
}

std::vector<std::size_t> conversion_order(const db::ChatSnapshot& chat) {
    std::vector<std::size_t> rowid_order(chat.messages.size());
    for (std::size_t i = 0; i < rowid_order.size(); ++i) {
        rowid_order[i] = i;
    }
    if (!chat.root || chat.root->message_ids.empty()) {
        return rowid_order;
    }
    std::unordered_map<std::string, std::size_t> position_of;
    for (std::size_t i = 0; i < chat.messages.size(); ++i) {
        position_of.emplace(lower(chat.messages[i].id), i);
    }
    const std::unordered_set<std::string> listed(chat.root->message_ids.begin(), chat.root->message_ids.end());
    for (const auto& blob : chat.messages) {
        // A message the root does not list (an edited-away branch, a compacted prefix) means the
        // root alone cannot give the whole story.
        if (blob.message.is_json() && !listed.contains(lower(blob.id))) {
            return rowid_order;
        }
    }
    std::vector<std::size_t> order;
    for (const auto& id : chat.root->message_ids) {
        // A listed message without a stored blob (dropped, NULL) is skipped.
        if (const auto found = position_of.find(id); found != position_of.end()) {
            order.push_back(found->second);
        }
    }
    return order;
}

ConvertedChat convert_chat(const types::CursorSession& session, const db::ChatSnapshot& chat) {
    ConvertedChat converted;
    std::int64_t sequence = 0;
    for (const std::size_t at : conversion_order(chat)) {
        const auto& blob = chat.messages[at];
        const converter::CursorMessageWithRaw raw{blob.message, blob.bytes, chat.metadata.created_at, sequence++,
                                                  session.session_id, blob.id};
        auto messages = raw.to_canonical_split();
        if (!messages) {
            converted.blob_errors.push_back(std::move(messages.error()));
            continue;
        }
        for (auto& message : *messages) {
            message.session_id = session.session_id;
            if (!message.cwd) {
                message.cwd = session.cwd;
            }
            converted.messages.push_back(std::move(message));
        }
    }
    return converted;
}

Result<ScanSummary> scan_existing_sessions(const events::bus::EventBus& bus, const Selection& selection) {
    logging::app_info(kTarget, "🔍 Starting Cursor session scan");
    const auto sessions = TRY(discover_sessions());
    logging::app_info(kTarget, fmt::format("📊 Found {} Cursor sessions to scan", sessions.size()));
    ScanSummary summary;
    summary.total_sessions = sessions.size();
    for (const auto& session : sessions) {
        auto written = process_session(bus, selection, session);
        if (!written) {
            ++summary.failed;
            logging::app_warn(kTarget, fmt::format("❌ Failed to process session {} ({}): {}", session.session_id,
                                                   session.project_name(), written.error()));
            continue;
        }
        ++summary.processed;
        summary.total_messages += *written;
        logging::app_debug(kTarget, fmt::format("✅ Processed session {} ({}) - {} messages", session.session_id,
                                                session.project_name(), *written));
    }
    logging::app_info(kTarget, fmt::format("✨ Cursor scan complete: {} processed, {} failed, {} messages",
                                           summary.processed, summary.failed, summary.total_messages));
    return summary;
}

Result<std::vector<SessionInfo>> scan_sessions_filtered(const Selection& selected) {
    const auto sessions = TRY(discover_sessions());
    std::vector<historical_scan::Candidate> candidates;
    for (const auto& session : sessions) {
        candidates.push_back({session.project_name(), session.db_path, session.session_id});
    }
    return historical_scan::run_selecting({std::string(kProvider), "Cursor"}, candidates,
                                [&](const historical_scan::Candidate& candidate) { return scan_one(selected, candidate); });
}

}  // namespace tessaroke::providers::cursor::scanner
