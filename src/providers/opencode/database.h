#pragma once
// OpenCode's SQLite store (<data>/opencode.db), read only: opened read-only with a busy
// timeout, never written, locked for writing or checkpointed. When OpenCode is not running
// (no "-wal" beside the file) it is opened as an unchanging file, since a plain read-only
// open would create the "-wal" and "-shm" files in OpenCode's folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/opencode/records.h"
#include "result.h"

namespace SQLite {
class Database;
}

namespace tessaroke::providers::opencode::parser {

// A message or part row: its id, its owner (the message of a part), its creation time and
// its "data" record, with the rowid and update time its signature is made of.
struct RecordRow {
    std::string id;
    std::string owner;
    std::optional<std::int64_t> time_created;
    std::string data;
    std::int64_t rowid = 0;
    std::int64_t time_updated = 0;
};

// What tells one state of a row from another without trusting any clock: its rowid, its id and
// its update time, hashed. A session's signature is the wrapping sum over its rows, so it is the
// same whatever order the rows are visited in, and any row added, removed, replaced or given
// another update time changes it. The row's data is not part of it: the SQLite this is built
// with reads a whole text (overflow pages included) to tell its length, which would make every
// look at a store of many gigabytes read all of it; an edit that keeps both id and update time
// (two writes of a row within one millisecond, one of them read between) goes unseen.
// The tables whose rows make up sessions: OpenCode 1's and OpenCode 2's.
enum class RowTable { Message = 0, Part = 1, V2Message = 2, V2Part = 3 };
inline constexpr RowTable kRowTables[] = {RowTable::Message, RowTable::Part, RowTable::V2Message, RowTable::V2Part};

std::uint64_t row_signature(RowTable table, std::int64_t rowid, std::string_view id, std::int64_t time_updated);
std::uint64_t row_signature(bool is_part, const RecordRow& row);

// An OpenCode 2 message row (session_message), in the order of `order` (its seq).
struct V2Row {
    std::string id;
    std::string type;
    std::int64_t order = 0;
    std::optional<std::int64_t> time_created;
    std::string data;  // with room past its end (capacity) the fast reader may read
};

// A row found above a high-water mark: its session.
struct ChangedRow {
    std::string session_id;
};

// How many rows of each table a session has.
struct RowCounts {
    std::uint64_t messages = 0;
    std::uint64_t parts = 0;
    bool operator==(const RowCounts&) const = default;
};

// A session's rows with ids above those given, and (when asked for) how many rows of each table
// it has, read from one snapshot of the store.
struct RowsAfter {
    std::vector<RecordRow> messages;
    std::vector<RecordRow> parts;
    std::optional<RowCounts> counts;
};

// What reading a session's rows a message at a time found of them all, as rows_after's rows
// would tell it.
struct StreamedRows {
    bool in_order = false;  // false: nothing was handed on
    std::uint64_t messages = 0;
    std::uint64_t parts = 0;
    std::string last_message_id;  // the greatest id; empty: none
    std::string last_part_id;
    std::uint64_t signature = 0;  // the sum of row_signature over every row
    bool orphans = false;         // a part whose message is not among the rows
};

// The greatest rowid of each table. A row inserted later gets a greater one, unless the row
// with the greatest was removed first (its rowid is then given again), and an update in place
// keeps its rowid: rows above it are a quick sign of new rows, never proof of no change.
struct HighWater {
    std::int64_t message = 0;
    std::int64_t part = 0;
    std::int64_t v2_message = 0;
    std::int64_t v2_part = 0;
    std::int64_t& of(RowTable table);
    std::int64_t of(RowTable table) const;
    // The greater mark of each table.
    void raise_to(const HighWater& other);
};

// Rows with a rowid above a high-water mark, and the mark they leave.
struct NewRows {
    std::vector<ChangedRow> rows;
    HighWater high_water;
};

// The greatest ids of a session's rows that were read.
struct ReadUpTo {
    std::string message;
    std::string part;
};

// The sums of a session's row signatures: over all its rows, and over those with ids up to
// where it was read (none when it has no ReadUpTo).
struct SessionSignature {
    std::uint64_t all = 0;
    std::uint64_t read = 0;
};

// One snapshot of the store: every session's signature (sessions without rows are left out) and
// the greatest rowids.
struct StoreState {
    std::map<std::string, SessionSignature> signatures;
    HighWater high_water;
};

// Rowids above `after` and up to `through`, each where it is set.
struct RowidRange {
    std::optional<std::int64_t> after;
    std::optional<std::int64_t> through;
};

// Adds `piece`'s sums to `into`'s and keeps the greater marks: the state of the rows of both.
void merge_state(StoreState& into, StoreState piece);

class OpenCodeDatabase {
public:
    // Refuses a file that is not a regular one without opening it, and one that is no readable
    // store (empty, cut short, not a database); every error names the file.
    static Result<OpenCodeDatabase> open(const std::filesystem::path& file);

    OpenCodeDatabase(OpenCodeDatabase&&) noexcept;
    OpenCodeDatabase& operator=(OpenCodeDatabase&&) noexcept;
    ~OpenCodeDatabase();

    Result<std::vector<OpenCodeProject>> projects();
    Result<std::optional<OpenCodeProject>> project(const std::string& id);
    Result<std::vector<OpenCodeSession>> sessions_of(const std::string& project_id);
    // Every session, by id.
    Result<std::vector<OpenCodeSession>> all_sessions();
    Result<std::optional<OpenCodeSession>> session(const std::string& id);
    // In id order, which is creation order.
    Result<std::vector<RecordRow>> messages(const std::string& session_id);
    Result<std::vector<RecordRow>> parts(const std::string& session_id);
    // Ids ascend with creation, so rows added since a conversion are found by the id index
    // alone, however long the session. An empty id takes every row of the session. Counting
    // visits every row of the session, so it is done only when `count` is set.
    Result<RowsAfter> rows_after(const std::string& session_id, const std::string& after_message,
                                 const std::string& after_part, bool count = true);
    // The session's messages as messages() gives them, each handed to `take` with its parts
    // (in id order) before the next message is read, from one snapshot: the rows are never held
    // at once. That needs the parts, in id order, to follow their messages' order, as OpenCode
    // writes them; when they do not, nothing is handed on (in_order false). Parts of no message
    // are passed over. `take`'s error ends the reading with it.
    using TakeMessage = std::function<Result<void>(RecordRow message, std::vector<RecordRow> parts)>;
    Result<StreamedRows> stream_messages(const std::string& session_id, const TakeMessage& take);
    // Rows above the mark, found by rowid alone.
    Result<NewRows> rows_above(const HighWater& mark);
    // Visits every row of both tables (their rowid, id, session and update time only, so no
    // record is read), in one snapshot.
    Result<StoreState> state(const std::map<std::string, ReadUpTo>& read);
    // state({}) of the rows in one range of rowids of each table (by RowTable), so that several
    // connections can read one state between them.
    Result<StoreState> state_of(const std::array<RowidRange, 4>& ranges);
    // The greatest rowids, found by the rowid trees alone.
    Result<HighWater> high_water();

    // OpenCode 2's messages of a session by seq, each handed on with its part rows' data (by
    // ordinal) as it is read, from one snapshot; none where the store has no such table. An
    // error of `take` ends the reading with it.
    using TakeV2Message = std::function<Result<void>(V2Row message, std::vector<std::string> parts)>;
    Result<void> v2_stream(const std::string& session_id, const TakeV2Message& take);

private:
    struct Tables;
    OpenCodeDatabase(std::filesystem::path file, std::unique_ptr<SQLite::Database> db, const Tables& tables);
    Result<std::vector<RecordRow>> records(const char* sql, const std::string& session_id,
                                           const std::string* after = nullptr);
    // Which tables the store has: OpenCode 2 writes no V1 tables into a store it creates, and
    // OpenCode 1 none of OpenCode 2's.
    struct Tables {
        bool project = false;
        bool session = false;
        bool session_v2 = false;
        std::array<bool, 4> rows{};   // by RowTable
        std::array<bool, 4> rowid{};  // whether the table has rowids (not WITHOUT ROWID)
    };
    Result<std::vector<OpenCodeSession>> sessions_where(const std::string& condition, const std::string* bound);
    std::filesystem::path file_;
    std::unique_ptr<SQLite::Database> db_;
    Tables tables_;
};

}  // namespace tessaroke::providers::opencode::parser
