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
#include <vector>

#include "providers/opencode/records.h"
#include "result.h"

namespace SQLite {
class Database;
}

namespace tessaroke::providers::opencode::parser {

// A message or part row: its id, its owner (the message of a part), its creation time and
// its "data" record.
struct RecordRow {
    std::string id;
    std::string owner;
    std::optional<std::int64_t> time_created;
    std::string data;
};

// A message or part row written at `time_updated` or later, with the message it belongs to
// (itself for a message).
struct ChangedRow {
    std::string session_id;
    std::string id;
    std::int64_t time_updated = 0;
    std::string message_id;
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

// One snapshot of the store: the rows written at or after a time, every session's row counts
// and the greatest rowids.
struct StoreState {
    std::vector<ChangedRow> changed;
    std::map<std::string, RowCounts> counts;
    HighWater high_water;
};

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
    // Visits every row of both tables.
    Result<StoreState> state_since(std::int64_t since);
    // The latest time_updated of both tables; 0 when they are empty.
    Result<std::int64_t> latest_update();
    // Rows of both tables with time_updated >= `since`.
    Result<std::vector<ChangedRow>> changed_since(std::int64_t since);

private:
    OpenCodeDatabase(std::filesystem::path file, std::unique_ptr<SQLite::Database> db);
    Result<std::vector<ChangedRow>> changed_rows(std::int64_t since);
    Result<std::vector<RecordRow>> records(const char* sql, const std::string& session_id,
                                           const std::string* after = nullptr);
    std::filesystem::path file_;
    std::unique_ptr<SQLite::Database> db_;
};

}  // namespace tessaroke::providers::opencode::parser
