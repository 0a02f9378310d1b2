#pragma once
// Whole-store passes over Cursor's chats: the start-up scan that converts and announces every
// chat, and the historical scan that converts the selected projects' chats and lists them.

#include <cstddef>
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
};

// The positions in `chat.messages` to convert, in conversation order: the latest root's message
// list when every JSON message is in it (an id listed twice is converted twice), else rowid order.
std::vector<std::size_t> conversion_order(const db::ChatSnapshot& chat);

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
