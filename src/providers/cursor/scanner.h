#pragma once
// Whole-store passes over Cursor's chats: the start-up scan that converts and announces every
// chat, and the historical scan that converts the selected projects' chats and lists them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/bus.h"
#include "providers/canonical/message.h"
#include "providers/common/session_info.h"
#include "providers/cursor/db.h"
#include "providers/cursor/types.h"
#include "result.h"

namespace tessaroke::providers::cursor::scanner {

struct ScanSummary {
    std::size_t total_sessions = 0;
    std::size_t processed = 0;
    std::size_t failed = 0;
    std::size_t total_messages = 0;
};

struct ConvertedChat {
    std::vector<canonical::CanonicalMessage> messages;
    std::vector<std::string> blob_errors;  // one per blob whose conversion failed
    std::optional<std::int64_t> ended_ms;  // the latest time the chat's turns record
};

// The positions in `chat.messages` to convert, in conversation order: what the root's compaction
// archives summarised, then the root's message list, when these hold every JSON message (an id
// the root lists twice is converted twice); else rowid order. Other blobs only in a chat
// without JSON messages.
std::vector<std::size_t> conversion_order(const db::ChatSnapshot& chat);

// The time of each message of `order` from the chat's turns (epoch milliseconds), never earlier
// than the one before it; all absent when the chat records no turns.
std::vector<std::optional<std::int64_t>> message_times(const db::ChatSnapshot& chat,
                                                       const std::vector<std::size_t>& order);

// Converts a chat in conversation order; every message gets the session id and the chat's
// working folder.
ConvertedChat convert_chat(const types::CursorSession& session, const db::ChatSnapshot& chat);

// Absent: every project. Present (even empty): only the named ones, compared exactly.
using Selection = std::optional<std::vector<std::string>>;
bool is_selected(const Selection& selection, const std::string& project_name);

// Converts, writes and announces every selected chat. Only discovery failing fails the call.
Result<ScanSummary> scan_existing_sessions(const events::bus::EventBus& bus, const Selection& selection = std::nullopt);

// Converts and writes the selected projects' chats, one record each, in discovery order.
Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(const Selection& selected);

}  // namespace tessaroke::providers::cursor::scanner
