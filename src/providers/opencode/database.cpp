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

constexpr const char* kProjectColumns = "SELECT id, worktree, vcs, time_created, time_updated, time_initialized FROM project";
constexpr const char* kSessionColumns = "SELECT id, project_id, directory, parent_id, time_updated FROM session";

}  // namespace

Result<OpenCodeDatabase> OpenCodeDatabase::open(const std::filesystem::path& file) {
    // SQLite would block in open(2) on a FIFO put in the file's place.
    if (auto regular = tessaroke::common::open_regular_file(file); !regular) {
        return fail(fmt::format("OpenCode database {}: {}", tessaroke::common::quote_path(file), regular.error()));
    }
    return guarded(file, [&]() -> Result<OpenCodeDatabase> {
        std::filesystem::path wal = file;
        wal += "-wal";
        auto db = std::make_unique<SQLite::Database>(file_uri(file, !path_exists(wal)),
                                                     SQLite::OPEN_READONLY | SQLite::OPEN_URI, kBusyTimeoutMs);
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
                            optional_integer(query.getColumn(2)), query.getColumn(3).getString()});
        }
        return rows;
    });
}

Result<std::vector<RecordRow>> OpenCodeDatabase::messages(const std::string& session_id) {
    return records("SELECT id, session_id, time_created, data FROM message WHERE session_id = ? ORDER BY id", session_id);
}

Result<std::vector<RecordRow>> OpenCodeDatabase::parts(const std::string& session_id) {
    return records("SELECT id, message_id, time_created, data FROM part WHERE session_id = ? ORDER BY id", session_id);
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
                            : TRY(records("SELECT id, session_id, time_created, data FROM message "
                                          "WHERE +session_id = ?1 AND id > ?2 ORDER BY id",
                                          session_id, &after_message));
        rows.parts = after_part.empty()
                         ? TRY(parts(session_id))
                         : TRY(records("SELECT id, message_id, time_created, data FROM part "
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
                                "SELECT 0, rowid, session_id, id, time_updated, id FROM message WHERE rowid > ?1 "
                                "UNION ALL SELECT 1, rowid, session_id, id, time_updated, message_id FROM part "
                                "WHERE rowid > ?2");
        query.bind(1, static_cast<std::int64_t>(mark.message));
        query.bind(2, static_cast<std::int64_t>(mark.part));
        NewRows found{{}, mark};
        while (query.executeStep()) {
            std::int64_t& high = query.getColumn(0).getInt() == 0 ? found.high_water.message : found.high_water.part;
            high = std::max(high, static_cast<std::int64_t>(query.getColumn(1).getInt64()));
            found.rows.push_back({query.getColumn(2).getString(), query.getColumn(3).getString(),
                                  query.getColumn(4).getInt64(), query.getColumn(5).getString()});
        }
        return found;
    });
}

Result<StoreState> OpenCodeDatabase::state_since(std::int64_t since) {
    return guarded(file_, [&]() -> Result<StoreState> {
        SQLite::Transaction snapshot(*db_);
        StoreState state;
        state.changed = TRY(changed_rows(since));
        for (auto [table, member] : {std::pair{"message", &RowCounts::messages}, {"part", &RowCounts::parts}}) {
            SQLite::Statement query(*db_, fmt::format("SELECT session_id, count(*) FROM {} GROUP BY session_id", table));
            while (query.executeStep()) {
                state.counts[query.getColumn(0).getString()].*member =
                    static_cast<std::uint64_t>(query.getColumn(1).getInt64());
            }
        }
        SQLite::Statement high(*db_,
                               "SELECT coalesce((SELECT max(rowid) FROM message), 0), "
                               "coalesce((SELECT max(rowid) FROM part), 0)");
        high.executeStep();
        state.high_water = {high.getColumn(0).getInt64(), high.getColumn(1).getInt64()};
        return state;
    });
}

Result<std::int64_t> OpenCodeDatabase::latest_update() {
    return guarded(file_, [&]() -> Result<std::int64_t> {
        SQLite::Statement query(*db_,
                                "SELECT max(coalesce((SELECT max(time_updated) FROM message), 0), "
                                "coalesce((SELECT max(time_updated) FROM part), 0))");
        query.executeStep();
        return static_cast<std::int64_t>(query.getColumn(0).getInt64());
    });
}

Result<std::vector<ChangedRow>> OpenCodeDatabase::changed_since(std::int64_t since) {
    return guarded(file_, [&] { return changed_rows(since); });
}

Result<std::vector<ChangedRow>> OpenCodeDatabase::changed_rows(std::int64_t since) {
    SQLite::Statement query(*db_,
                            "SELECT session_id, id, time_updated, id FROM message WHERE time_updated >= ?1 "
                            "UNION ALL SELECT session_id, id, time_updated, message_id FROM part "
                            "WHERE time_updated >= ?1");
    query.bind(1, static_cast<std::int64_t>(since));
    std::vector<ChangedRow> rows;
    while (query.executeStep()) {
        rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(),
                        query.getColumn(2).getInt64(), query.getColumn(3).getString()});
    }
    return rows;
}

}  // namespace tessaroke::providers::opencode::parser
