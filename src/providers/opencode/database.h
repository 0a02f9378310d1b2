#pragma once
// OpenCode's SQLite store (<data>/opencode.db), read only: opened read-only with a busy
// timeout, never written, locked for writing or checkpointed. When OpenCode is not running
// (no "-wal" beside the file) it is opened as an unchanging file, since a plain read-only
// open would create the "-wal" and "-shm" files in OpenCode's folder.

#include <cstdint>
#include <filesystem>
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
std::uint64_t row_signature(bool is_part, std::int64_t rowid, std::string_view id, std::int64_t time_updated);
std::uint64_t row_signature(bool is_part, const RecordRow& row);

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

// The greatest rowid of each table. A row inserted later gets a greater one, unless the row
// with the greatest was removed first (its rowid is then given again), and an update in place
// keeps its rowid: rows above it are a quick sign of new rows, never proof of no change.
struct HighWater {
    std::int64_t message = 0;
    std::int64_t part = 0;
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
    // Rows above the mark, found by rowid alone.
    Result<NewRows> rows_above(const HighWater& mark);
    // Visits every row of both tables (their rowid, id, session and update time only, so no
    // record is read), in one snapshot.
    Result<StoreState> state(const std::map<std::string, ReadUpTo>& read);
    // state({}) of the rows in one range of rowids of each table, so that several connections
    // can read one state between them.
    Result<StoreState> state_of(const RowidRange& messages, const RowidRange& parts);
    // The greatest rowids, found by the rowid trees alone.
    Result<HighWater> high_water();

private:
    OpenCodeDatabase(std::filesystem::path file, std::unique_ptr<SQLite::Database> db);
    Result<std::vector<RecordRow>> records(const char* sql, const std::string& session_id,
                                           const std::string* after = nullptr);
    std::filesystem::path file_;
    std::unique_ptr<SQLite::Database> db_;
};

}  // namespace tessaroke::providers::opencode::parser
