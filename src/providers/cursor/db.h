#pragma once
// The only code that opens a Cursor chat's store.db, always read-only: its change counter, its
// metadata row and its blobs, each decoded into a message where it is one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "providers/cursor/protobuf.h"
#include "providers/cursor/types.h"
#include "result.h"
#include "sqlite/sqlite.h"

namespace tessaroke::providers::cursor::db {

using sqlite::Connection;

// What the ordering and timing of a chat need of one message, so that a chat can be ordered
// without holding its messages: kept for every message, while the messages themselves are held
// only up to a bound and read again by rowid when converted.
struct MessageSummary {
    bool json = false;
    std::string role;
    bool is_summary = false;
    bool context = false;                       // a user message of context tags only
    std::vector<std::string> call_ids;          // the tool call ids of its parts
    std::vector<std::uint64_t> text_keys;       // a key of each text part, trimmed
    std::optional<std::vector<std::string>> user_info_paths;  // a user message with a `<user_info>` preamble
};

// The key `MessageSummary::text_keys` holds for a text, trimmed of white space at both ends.
std::uint64_t text_key(std::string_view text);

struct DecodedBlob {
    std::string id;  // as stored
    std::int64_t rowid = 0;
    MessageSummary summary;
    // The message and its stored bytes, while the chat's held bytes stay under the bound;
    // else absent and read again (`load_message`) when converted.
    std::optional<protobuf::CursorMessage> message;
    std::string bytes;

    const std::string& role() const { return summary.role; }
};

// One turn of the latest root: when its prompt was sent and answered, and its steps in order.
struct Turn {
    protobuf::Span user;
    std::vector<protobuf::Step> steps;
    std::string request_id;
};

// What one read of a chat gives, taken in one read transaction.
struct ChatSnapshot {
    types::SessionMetadata metadata;
    std::vector<DecodedBlob> messages;                // rowid order
    std::optional<protobuf::ConversationRoot> root;   // the latest root, when stored and readable
    std::vector<protobuf::SummaryArchive> archives;   // the root's, oldest first
    std::vector<Turn> turns;                          // the root's, in order
    std::size_t blob_count = 0;                       // rows read, decoded or not
    // What a later read needs to take only the rows added since (`refresh_chat`).
    std::int64_t max_rowid = 0;
    std::unordered_map<std::string, std::int64_t> rowid_of;  // lower-case id -> rowid, every row with data
    std::unordered_map<std::string, std::size_t> position_of;  // lower-case id -> its first place in `messages`
    std::vector<std::size_t> held;                    // the places in `messages` that hold their message
    // The root's turn ids `turns` were read from, the turns read once each was, and how many of
    // the first ids were read with every record they name found: those are not read again
    // while the root still lists them first.
    std::vector<std::string> turn_ids;
    std::vector<std::size_t> turns_after;
    std::size_t whole_turn_ids = 0;
};

// Lets go of every message `chat` holds; the bytes it held.
std::size_t release_held(ChatSnapshot& chat);

// How many bytes of messages one read holds at most; the rest are read again when converted.
inline constexpr std::size_t kHeldMessageBytes = 8u << 20;

// `store.db-wal` exists: commits may sit in it that `store.db` does not hold yet (with or
// without `-shm`, which a reader makes when it is missing).
bool has_live_wal(const std::filesystem::path& db_path);

// The store and whichever of its `-wal` and `-shm` exist are regular files; a FIFO or device
// fails with its path named, without blocking.
Result<void> check_store_files(const std::filesystem::path& db_path);

// Opens read-only through a "file:" URI: `mode=ro` while a WAL is there, so its commits are
// seen, else `mode=ro&immutable=1`, since a read-only open of a closed WAL store would make
// `-wal` and `-shm`. Busy timeout 5000 ms. A missing file or a special file fails.
Result<Connection> open_cursor_db(const std::filesystem::path& db_path);

// "PRAGMA data_version": comparable only between readings on one connection.
Result<std::int64_t> get_data_version(Connection& connection);

// `meta` row '0': hex (either case) of the metadata JSON.
Result<types::SessionMetadata> get_session_metadata(Connection& connection);

// Metadata, decoded blobs and the latest root, read in one transaction so they agree. Every
// blob in rowid order that decodes as a message is listed; the others (roots, turns, steps)
// are left out. A row without data (NULL) is a blob Cursor has dropped: skipped, not fatal.
// Messages are held up to `held_bytes` of them.
Result<ChatSnapshot> read_chat(Connection& connection, std::size_t held_bytes = kHeldMessageBytes);

// `previous` brought up to date from the rows added since it was read, its root and turns
// read again; false when rows were removed or replaced since (then only `read_chat` tells,
// and `previous` is of no further use).
// The messages it held stay held; new ones are held up to `held_bytes`. Call inside a read
// transaction when what follows must agree with it.
Result<bool> refresh_chat(Connection& connection, ChatSnapshot& previous, std::size_t held_bytes);

// A message ready to convert: the one held, or one read again. Used in place (it may point
// into itself).
struct LoadedMessage {
    const protobuf::CursorMessage* message = nullptr;
    std::string_view bytes;
    std::optional<protobuf::CursorMessage> owned;
    std::string owned_bytes;
};

// The message of `blob`, read again by its rowid when it is not held; an error when the row is
// gone or no longer a message.
Result<void> load_message(Connection& connection, const DecodedBlob& blob, LoadedMessage& out);

}  // namespace tessaroke::providers::cursor::db
