#pragma once
// Whole-store passes over Cursor's chats: the start-up scan that converts and announces every
// chat, and the historical scan that converts the selected projects' chats and lists them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "events/bus.h"
#include "providers/canonical/message.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/git_facts.h"
#include "providers/common/session_info.h"
#include "providers/cursor/db.h"
#include "providers/cursor/discovery.h"
#include "providers/cursor/types.h"
#include "result.h"

namespace tessaroke::providers::cursor::scanner {

struct ScanSummary {
    std::size_t total_sessions = 0;
    std::size_t processed = 0;
    std::size_t failed = 0;
    std::size_t total_messages = 0;
    std::size_t unchanged = 0;  // left as recorded, not read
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

// What the last `conversion_order` of a chat found, so that the next one goes on from it when
// the chat only gained rows and its root only gained messages at the end of its list.
struct OrderMemo {
    std::vector<std::size_t> order;
    std::size_t messages = 0;                  // the chat's messages then
    bool has_json = false;
    bool extendable = false;                   // root order, every id it lists found
    std::vector<std::string> root_ids;         // the root's message list, as stored
    std::vector<std::string> archive_ids;      // the root's archives, as stored
    std::size_t archives = 0;                  // of them, read
    std::unordered_set<std::string> in_root;   // as stored
    std::unordered_set<std::string> archived;  // what the order takes from the archives
};

// `conversion_order(chat)`, from `memo` where it still holds, which is left describing `chat`.
const std::vector<std::size_t>& conversion_order(const db::ChatSnapshot& chat, OrderMemo& memo);

// The time of each message of `order` from the chat's turns (epoch milliseconds), never earlier
// than the one before it; all absent when the chat records no turns.
std::vector<std::optional<std::int64_t>> message_times(const db::ChatSnapshot& chat,
                                                       const std::vector<std::size_t>& order);

// What one position of the conversion order gives depends only on its row and its time (with
// the chat's session, working folder and creation time): equal keys, equal lines.
struct PositionKey {
    std::int64_t rowid = 0;
    std::optional<std::int64_t> time_ms;
    bool operator==(const PositionKey&) const = default;
};
std::vector<PositionKey> position_keys(const db::ChatSnapshot& chat, const std::vector<std::size_t>& order,
                                       const std::vector<std::optional<std::int64_t>>& times);

// Converts the positions of `order` from `from` on, in order, handing each canonical message to
// `emit`; every message gets the session id and the chat's working folder. Messages the chat
// does not hold are read again on `connection`. The blob errors, one per blob whose conversion
// failed; an error when a message cannot be read again or `emit` fails.
using Emit = std::function<Result<void>(canonical::CanonicalMessage&&)>;
Result<std::vector<std::string>> convert_positions(db::Connection& connection, const types::CursorSession& session,
                                                   const db::ChatSnapshot& chat, const std::vector<std::size_t>& order,
                                                   const std::vector<std::optional<std::int64_t>>& times,
                                                   std::size_t from, const Emit& emit);

// Converts a chat in conversation order, all at once.
Result<ConvertedChat> convert_chat(db::Connection& connection, const types::CursorSession& session,
                                   const db::ChatSnapshot& chat);

// The latest time the chat's turns record.
std::optional<std::int64_t> chat_end(const db::ChatSnapshot& chat);

// The git facts a chat records for the session's rows: the branch of the repository it tracks
// that holds `cwd` (the innermost one), or of the one repository it tracks when none does or
// the folder is unknown. Cursor records no commit.
common::git_facts::GitFacts git_facts_of(const db::ChatSnapshot& chat, const std::optional<std::string>& cwd);

// Canonical lines written as they come: joined by line feeds, none after the last.
class LineWriter {
public:
    explicit LineWriter(std::function<Result<void>(std::string_view)> out);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;
    // Writes the message's line; a message without one is skipped.
    Result<void> add(const canonical::CanonicalMessage& message);
    Result<void> flush();
    std::size_t lines() const { return lines_; }

private:
    std::function<Result<void>(std::string_view)> out_;
    std::string buffer_;
    std::size_t lines_ = 0;
};

// What a chat's conversion is made from: its store and the store's write-ahead log, as files,
// and the working folder the projects tree names for it, which its own records may not.
std::string source_signature(const types::CursorSession& session);

// Absent: every project. Present (even empty): only the named ones, compared exactly.
using Selection = std::optional<std::vector<std::string>>;
bool is_selected(const Selection& selection, const std::string& project_name);

// Converts, writes and announces every selected chat, except those unchanged since their rows
// were recorded (source_signature), which are neither read nor announced. Only discovery failing
// fails the call. Each announcement carries the signature of the chat's store, for its row.
// `written`, when given, is handed each chat written (its snapshot may be moved out), with the
// keys of its positions and the file, so that a watcher can go on from there.
using Written = std::function<void(const std::filesystem::path& chat_folder, db::ChatSnapshot& chat,
                                   const types::CursorSession& session, std::vector<PositionKey> keys,
                                   const common::canonical_sink::WrittenFile& file)>;
Result<ScanSummary> scan_existing_sessions(const events::bus::EventBus& bus, const Selection& selection = std::nullopt,
                                           const Written& written = {},
                                           const std::filesystem::path& chats_root = chats_dir());

// Converts and writes the selected projects' chats, one record each, in discovery order.
Result<std::vector<common::session_info::SessionInfo>> scan_sessions_filtered(
    const Selection& selected, const std::filesystem::path& chats_root = chats_dir());

}  // namespace tessaroke::providers::cursor::scanner
