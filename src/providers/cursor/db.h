#pragma once
// The only code that opens a Cursor chat's store.db, always read-only: its change counter, its
// metadata row and its blobs, each decoded into a message where it is one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/cursor/protobuf.h"
#include "providers/cursor/types.h"
#include "result.h"
#include "sqlite/sqlite.h"

namespace tessaroke::providers::cursor::db {

using sqlite::Connection;

struct DecodedBlob {
    std::string id;     // as stored
    std::string bytes;  // `data` as stored
    protobuf::CursorMessage message;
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
};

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

// Every blob in rowid order that decodes as a message; the others (roots, turns, steps) are
// left out. A row without data (NULL) is a blob Cursor has dropped: it is skipped, not fatal.
Result<std::vector<DecodedBlob>> get_decoded_messages(Connection& connection);

// Metadata, decoded blobs and the latest root, read in one transaction so they agree.
Result<ChatSnapshot> read_chat(Connection& connection);

}  // namespace tessaroke::providers::cursor::db
