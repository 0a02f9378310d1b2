#include "providers/opencode/database.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "common/files.h"

namespace tessaroke::providers::opencode::parser {
namespace {

// OpenCode itself waits this long for its own writers.
constexpr int kBusyTimeoutMs = 5000;

// The file's path as a URI, every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& file, bool immutable) {
    std::string uri = "file:";
    for (const unsigned char c : file.native()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
    return uri;
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    return column.isNull() ? std::nullopt : std::optional<std::string>(column.getString());
}

std::optional<std::int64_t> optional_integer(const SQLite::Column& column) {
    return column.isNull() ? std::nullopt : std::optional<std::int64_t>(column.getInt64());
}

// SQLite's own texts ("database disk image is malformed") do not say which file they mean.
template <typename F>
auto guarded(const std::filesystem::path& file, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(fmt::format("OpenCode database {}: {}", tessaroke::common::quote_path(file), e.what()));
    }
}

OpenCodeProject project_of(SQLite::Statement& row) {
    OpenCodeProject project;
    project.id = row.getColumn(0).getString();
    project.worktree = row.getColumn(1).getString();
    project.vcs = optional_text(row.getColumn(2));
    project.time.created = optional_integer(row.getColumn(3));
    project.time.updated = optional_integer(row.getColumn(4));
    project.time.initialized = optional_integer(row.getColumn(5));
    return project;
}

OpenCodeSession session_of(SQLite::Statement& row) {
    OpenCodeSession session;
    session.id = row.getColumn(0).getString();
    session.project_id = row.getColumn(1).getString();
    session.directory = optional_text(row.getColumn(2));
    session.parent_id = optional_text(row.getColumn(3));
    session.updated = optional_integer(row.getColumn(4));
    return session;
}

std::vector<OpenCodeSession> sessions_from(SQLite::Statement& query) {
    std::vector<OpenCodeSession> sessions;
    while (query.executeStep()) {
        sessions.push_back(session_of(query));
    }
    return sessions;
}

// The finaliser of splitmix64: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31U);
}

constexpr const char* kProjectColumns = "SELECT id, worktree, vcs, time_created, time_updated, time_initialized FROM project";
constexpr const char* kSessionColumns = "SELECT id, project_id, directory, parent_id, time_updated FROM session";

}  // namespace

std::uint64_t row_signature(bool is_part, std::int64_t rowid, std::string_view id, std::int64_t time_updated) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a over the id
    for (const char c : id) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    hash = mix(hash ^ (is_part ? 0x9e3779b97f4a7c15ULL : 0));
    hash = mix(hash ^ static_cast<std::uint64_t>(rowid));
    return mix(hash ^ static_cast<std::uint64_t>(time_updated));
}

std::uint64_t row_signature(bool is_part, const RecordRow& row) {
    return row_signature(is_part, row.rowid, row.id, row.time_updated);
}

Result<OpenCodeDatabase> OpenCodeDatabase::open(const std::filesystem::path& file) {
    // SQLite would block in open(2) on a FIFO put in the file's place.
    if (auto regular = tessaroke::common::open_regular_file(file); !regular) {
        return fail(fmt::format("OpenCode database {}: {}", tessaroke::common::quote_path(file), regular.error()));
    }
    return guarded(file, [&]() -> Result<OpenCodeDatabase> {
        std::filesystem::path wal = file;
        wal += "-wal";
        // Each connection serves one thread at a time, so SQLite's own lock on every call is
        // only a cost: the scan's pieces read millions of columns.
        auto db = std::make_unique<SQLite::Database>(file_uri(file, !path_exists(wal)),
                                                     SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
                                                     kBusyTimeoutMs);
        // An empty, cut or foreign file opens all the same; one row of each table shows it is
        // a store that can be read.
        for (const char* table : {"project", "session", "message", "part"}) {
            SQLite::Statement probe(*db, fmt::format("SELECT id FROM {} LIMIT 1", table));
            probe.executeStep();
        }
        return OpenCodeDatabase(file, std::move(db));
    });
}

OpenCodeDatabase::OpenCodeDatabase(std::filesystem::path file, std::unique_ptr<SQLite::Database> db)
    : file_(std::move(file)), db_(std::move(db)) {}
OpenCodeDatabase::OpenCodeDatabase(OpenCodeDatabase&&) noexcept = default;
OpenCodeDatabase& OpenCodeDatabase::operator=(OpenCodeDatabase&&) noexcept = default;
OpenCodeDatabase::~OpenCodeDatabase() = default;

Result<std::vector<OpenCodeProject>> OpenCodeDatabase::projects() {
    return guarded(file_, [&]() -> Result<std::vector<OpenCodeProject>> {
        SQLite::Statement query(*db_, fmt::format("{} ORDER BY id", kProjectColumns));
        std::vector<OpenCodeProject> projects;
        while (query.executeStep()) {
            projects.push_back(project_of(query));
        }
        return projects;
    });
}

Result<std::optional<OpenCodeProject>> OpenCodeDatabase::project(const std::string& id) {
    return guarded(file_, [&]() -> Result<std::optional<OpenCodeProject>> {
        SQLite::Statement query(*db_, fmt::format("{} WHERE id = ?", kProjectColumns));
        query.bind(1, id);
        if (!query.executeStep()) {
            return std::nullopt;
        }
        return project_of(query);
    });
}

Result<std::vector<OpenCodeSession>> OpenCodeDatabase::sessions_of(const std::string& project_id) {
    return guarded(file_, [&]() -> Result<std::vector<OpenCodeSession>> {
        SQLite::Statement query(*db_, fmt::format("{} WHERE project_id = ? ORDER BY id", kSessionColumns));
        query.bind(1, project_id);
        return sessions_from(query);
    });
}

Result<std::vector<OpenCodeSession>> OpenCodeDatabase::all_sessions() {
    return guarded(file_, [&]() -> Result<std::vector<OpenCodeSession>> {
        SQLite::Statement query(*db_, fmt::format("{} ORDER BY id", kSessionColumns));
        return sessions_from(query);
    });
}

Result<std::optional<OpenCodeSession>> OpenCodeDatabase::session(const std::string& id) {
    return guarded(file_, [&]() -> Result<std::optional<OpenCodeSession>> {
        SQLite::Statement query(*db_, fmt::format("{} WHERE id = ?", kSessionColumns));
        query.bind(1, id);
        if (!query.executeStep()) {
            return std::nullopt;
        }
        return session_of(query);
    });
}

Result<std::vector<RecordRow>> OpenCodeDatabase::records(const char* sql, const std::string& session_id,
                                                         const std::string* after) {
    return guarded(file_, [&]() -> Result<std::vector<RecordRow>> {
        SQLite::Statement query(*db_, sql);
        query.bind(1, session_id);
        if (after != nullptr) {
            query.bind(2, *after);
        }
        std::vector<RecordRow> rows;
        while (query.executeStep()) {
            rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(),
                            optional_integer(query.getColumn(2)), query.getColumn(3).getString(),
                            query.getColumn(4).getInt64(), query.getColumn(5).getInt64()});
        }
        return rows;
    });
}

Result<std::vector<RecordRow>> OpenCodeDatabase::messages(const std::string& session_id) {
    return records("SELECT id, session_id, time_created, data, rowid, time_updated FROM message WHERE session_id = ? ORDER BY id", session_id);
}

Result<std::vector<RecordRow>> OpenCodeDatabase::parts(const std::string& session_id) {
    return records("SELECT id, message_id, time_created, data, rowid, time_updated FROM part WHERE session_id = ? ORDER BY id", session_id);
}

Result<RowsAfter> OpenCodeDatabase::rows_after(const std::string& session_id, const std::string& after_message,
                                               const std::string& after_part, bool count) {
    return guarded(file_, [&]() -> Result<RowsAfter> {
        // One read transaction: the counts and the rows come from the same state of the store.
        SQLite::Transaction snapshot(*db_);
        RowsAfter rows;
        // "+session_id" keeps the planner on the id index: the session index would visit every
        // row of the session.
        rows.messages = after_message.empty()
                            ? TRY(messages(session_id))
                            : TRY(records("SELECT id, session_id, time_created, data, rowid, time_updated FROM message "
                                          "WHERE +session_id = ?1 AND id > ?2 ORDER BY id",
                                          session_id, &after_message));
        rows.parts = after_part.empty()
                         ? TRY(parts(session_id))
                         : TRY(records("SELECT id, message_id, time_created, data, rowid, time_updated FROM part "
                                       "WHERE +session_id = ?1 AND id > ?2 ORDER BY id",
                                       session_id, &after_part));
        if (count) {
            RowCounts counts;
            for (auto [table, total] : {std::pair{"message", &counts.messages}, {"part", &counts.parts}}) {
                SQLite::Statement query(*db_, fmt::format("SELECT count(*) FROM {} WHERE session_id = ?", table));
                query.bind(1, session_id);
                query.executeStep();
                *total = static_cast<std::uint64_t>(query.getColumn(0).getInt64());
            }
            rows.counts = counts;
        }
        return rows;
    });
}

Result<NewRows> OpenCodeDatabase::rows_above(const HighWater& mark) {
    return guarded(file_, [&]() -> Result<NewRows> {
        SQLite::Statement query(*db_,
                                "SELECT 0, rowid, session_id FROM message WHERE rowid > ?1 "
                                "UNION ALL SELECT 1, rowid, session_id FROM part WHERE rowid > ?2");
        query.bind(1, static_cast<std::int64_t>(mark.message));
        query.bind(2, static_cast<std::int64_t>(mark.part));
        NewRows found{{}, mark};
        while (query.executeStep()) {
            std::int64_t& high = query.getColumn(0).getInt() == 0 ? found.high_water.message : found.high_water.part;
            high = std::max(high, static_cast<std::int64_t>(query.getColumn(1).getInt64()));
            found.rows.push_back({query.getColumn(2).getString()});
        }
        return found;
    });
}

namespace {

// Adds the signatures of one table's rows in `range` to `state`; `read` bounds the partial sums.
void add_rows(SQLite::Database& db, bool is_part, const RowidRange& range,
              const std::map<std::string, ReadUpTo>& read, StoreState& state) {
    const char* const table = is_part ? "part" : "message";
    std::string sql = fmt::format("SELECT session_id, rowid, id, time_updated FROM {}", table);
    if (range.after) {
        sql += " WHERE rowid > ?1";
    }
    if (range.through) {
        sql += range.after ? " AND rowid <= ?2" : " WHERE rowid <= ?2";
    }
    // Read through SQLite's own calls: a column object per value costs more than the value here.
    sqlite3* const handle = db.getHandle();
    sqlite3_stmt* raw = nullptr;
    if (const int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK) {
        throw SQLite::Exception(handle, rc);
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> query(raw, &sqlite3_finalize);
    if (range.after) {
        sqlite3_bind_int64(raw, 1, *range.after);
    }
    if (range.through) {
        sqlite3_bind_int64(raw, 2, *range.through);
    }
    std::int64_t& high = is_part ? state.high_water.part : state.high_water.message;
    // Rows of one session mostly follow one another: its entry is looked up once per run.
    std::string_view last_session;
    SessionSignature* signature = nullptr;
    const std::string* up_to = nullptr;
    const auto text = [raw](int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
        return bytes == nullptr ? std::string_view()
                                : std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(raw, column)));
    };
    for (int rc; (rc = sqlite3_step(raw)) != SQLITE_DONE;) {
        if (rc != SQLITE_ROW) {
            throw SQLite::Exception(handle, rc);
        }
        const std::string_view session_id = text(0);
        if (signature == nullptr || session_id != last_session) {
            const auto [at, added] = state.signatures.try_emplace(std::string(session_id));
            last_session = at->first;
            signature = &at->second;
            const auto bounds = read.find(at->first);
            up_to = bounds == read.end() ? nullptr : is_part ? &bounds->second.part : &bounds->second.message;
        }
        const std::int64_t rowid = sqlite3_column_int64(raw, 1);
        const std::string_view id = text(2);
        const std::uint64_t hash = row_signature(is_part, rowid, id, sqlite3_column_int64(raw, 3));
        signature->all += hash;
        if (up_to != nullptr && !up_to->empty() && id <= *up_to) {
            signature->read += hash;
        }
        high = std::max(high, rowid);
    }
}

}  // namespace

void merge_state(StoreState& into, StoreState piece) {
    if (into.signatures.empty()) {
        into.signatures = std::move(piece.signatures);
    } else {
        for (auto& [session, signature] : piece.signatures) {
            auto& sums = into.signatures[session];
            sums.all += signature.all;
            sums.read += signature.read;
        }
    }
    into.high_water.message = std::max(into.high_water.message, piece.high_water.message);
    into.high_water.part = std::max(into.high_water.part, piece.high_water.part);
}

Result<StoreState> OpenCodeDatabase::state(const std::map<std::string, ReadUpTo>& read) {
    return guarded(file_, [&]() -> Result<StoreState> {
        SQLite::Transaction snapshot(*db_);
        StoreState state;
        for (const bool is_part : {false, true}) {
            add_rows(*db_, is_part, {}, read, state);
        }
        return state;
    });
}

Result<StoreState> OpenCodeDatabase::state_of(const RowidRange& messages, const RowidRange& parts) {
    return guarded(file_, [&]() -> Result<StoreState> {
        SQLite::Transaction snapshot(*db_);
        StoreState state;
        add_rows(*db_, false, messages, {}, state);
        add_rows(*db_, true, parts, {}, state);
        return state;
    });
}

Result<HighWater> OpenCodeDatabase::high_water() {
    return guarded(file_, [&]() -> Result<HighWater> {
        SQLite::Transaction snapshot(*db_);
        HighWater mark;
        for (auto [table, high] : {std::pair{"message", &mark.message}, {"part", &mark.part}}) {
            SQLite::Statement query(*db_, fmt::format("SELECT coalesce(max(rowid), 0) FROM {}", table));
            query.executeStep();
            *high = query.getColumn(0).getInt64();
        }
        return mark;
    });
}

}  // namespace tessaroke::providers::opencode::parser
