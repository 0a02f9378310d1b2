#include "providers/opencode/database.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <simdjson.h>
#include <sqlite3.h>

#include "common/files.h"

namespace tessaroke::providers::opencode::parser {
namespace {

// OpenCode itself waits this long for its own writers.
constexpr int kBusyTimeoutMs = 5000;
// Each connection's page cache: room for the inner pages of the tables' and indexes' trees.
constexpr int kCacheKiB = 256;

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

// A row's JSON text with room past its end for the fast reader, which then reads it where it is
// rather than copy it into room of its own.
std::string with_room(const SQLite::Column& column) {
    const char* text = static_cast<const char*>(column.getBlob());
    const auto size = static_cast<std::size_t>(column.getBytes());
    std::string held;
    held.reserve(size + simdjson::SIMDJSON_PADDING);
    held.assign(text == nullptr ? "" : text, text == nullptr ? 0 : size);
    return held;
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
    session.v2 = row.getColumn(5).getInt() != 0;
    return session;
}

// A store that OpenCode 2 took over from OpenCode 1 holds a session in both tables: the copy
// updated last is the session (OpenCode 1 goes on writing its own tables), by id.
std::vector<OpenCodeSession> sessions_from(SQLite::Statement& query) {
    std::vector<OpenCodeSession> sessions;
    std::map<std::string, std::size_t> at;  // by id
    while (query.executeStep()) {
        OpenCodeSession session = session_of(query);
        const auto [found, added] = at.try_emplace(session.id, sessions.size());
        if (added) {
            sessions.push_back(std::move(session));
            continue;
        }
        OpenCodeSession& kept = sessions[found->second];
        const std::int64_t kept_time = kept.updated.value_or(INT64_MIN);
        const std::int64_t time = session.updated.value_or(INT64_MIN);
        if (time > kept_time || (time == kept_time && session.v2)) {
            kept = std::move(session);
        }
    }
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return sessions;
}

constexpr std::array<const char*, 4> kRowTableNames = {"message", "part", "session_message", "session_part"};

const char* table_name(RowTable table) { return kRowTableNames[static_cast<std::size_t>(table)]; }
std::size_t index_of(RowTable table) { return static_cast<std::size_t>(table); }

// What tells a row of one table from those of the others: a session_part row has no id of its
// own, its message's and its place in it stand for one.
std::string row_id_column(RowTable table) {
    return table == RowTable::V2Part ? "message_id || ':' || ordinal" : "id";
}

// The finaliser of splitmix64: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31U);
}

constexpr const char* kProjectColumns = "SELECT id, worktree, vcs, time_created, time_updated, time_initialized FROM project";
constexpr const char* kSessionColumns = "SELECT id, project_id, directory, parent_id, time_updated, 0 FROM session";
constexpr const char* kSessionV2Columns =
    "SELECT id, project_id, directory, parent_id, time_updated, 1 FROM session_v2";

}  // namespace

std::int64_t& HighWater::of(RowTable table) {
    switch (table) {
        case RowTable::Message: return message;
        case RowTable::Part: return part;
        case RowTable::V2Message: return v2_message;
        case RowTable::V2Part: break;
    }
    return v2_part;
}

std::int64_t HighWater::of(RowTable table) const { return const_cast<HighWater&>(*this).of(table); }

void HighWater::raise_to(const HighWater& other) {
    for (const RowTable table : kRowTables) {
        of(table) = std::max(of(table), other.of(table));
    }
}

std::uint64_t row_signature(RowTable table, std::int64_t rowid, std::string_view id, std::int64_t time_updated) {
    // The first two keep the values the older tables always had.
    constexpr std::array<std::uint64_t, 4> kSalts = {0, 0x9e3779b97f4a7c15ULL, 0x6a09e667f3bcc908ULL,
                                                     0xbb67ae8584caa73bULL};
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a over the id
    for (const char c : id) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    hash = mix(hash ^ kSalts[index_of(table)]);
    hash = mix(hash ^ static_cast<std::uint64_t>(rowid));
    return mix(hash ^ static_cast<std::uint64_t>(time_updated));
}

std::uint64_t row_signature(bool is_part, const RecordRow& row) {
    return row_signature(is_part ? RowTable::Part : RowTable::Message, row.rowid, row.id, row.time_updated);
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
        // An empty, cut or foreign file opens all the same; the schema and one row of each
        // table show it is a store that can be read. A store OpenCode 2 created has none of
        // OpenCode 1's session tables, one of OpenCode 1 none of OpenCode 2's.
        std::set<std::string> names;
        SQLite::Statement schema(*db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (schema.executeStep()) {
            names.insert(schema.getColumn(0).getString());
        }
        Tables tables;
        tables.project = names.contains("project");
        tables.session = names.contains("session") && names.contains("message") && names.contains("part");
        tables.session_v2 = names.contains("session_v2") && names.contains("session_message");
        tables.rows = {tables.session, tables.session, tables.session_v2,
                       tables.session_v2 && names.contains("session_part")};
        std::vector<std::string> probes;
        if (!tables.session_v2 || names.contains("project")) {
            probes.push_back("SELECT id FROM project LIMIT 1");
        }
        if (tables.session || !tables.session_v2) {
            for (const char* table : {"session", "message", "part"}) {
                probes.push_back(fmt::format("SELECT id FROM {} LIMIT 1", table));
            }
        }
        if (tables.session_v2) {
            probes.push_back("SELECT id FROM session_v2 LIMIT 1");
        }
        for (const RowTable table : kRowTables) {
            if (!tables.rows[index_of(table)]) {
                continue;
            }
            probes.push_back(fmt::format("SELECT {} FROM {} LIMIT 1", row_id_column(table), table_name(table)));
            try {
                SQLite::Statement rowid(*db, fmt::format("SELECT rowid FROM {} LIMIT 0", table_name(table)));
                tables.rowid[index_of(table)] = true;
            } catch (const SQLite::Exception&) {
                // A table without rowids: its rows show only to a look at every row.
            }
        }
        for (const auto& sql : probes) {
            SQLite::Statement probe(*db, sql);
            probe.executeStep();
        }
        // The store is read a row at a time, mostly in order, and the system caches its file:
        // a page cache of SQLite's own would keep megabytes per connection (a scan keeps one per
        // worker) for pages read once.
        db->exec(fmt::format("PRAGMA cache_size = -{}", kCacheKiB));
        return OpenCodeDatabase(file, std::move(db), tables);
    });
}

OpenCodeDatabase::OpenCodeDatabase(std::filesystem::path file, std::unique_ptr<SQLite::Database> db, const Tables& tables)
    : file_(std::move(file)), db_(std::move(db)), tables_(tables) {}
OpenCodeDatabase::OpenCodeDatabase(OpenCodeDatabase&&) noexcept = default;
OpenCodeDatabase& OpenCodeDatabase::operator=(OpenCodeDatabase&&) noexcept = default;
OpenCodeDatabase::~OpenCodeDatabase() = default;

Result<std::vector<OpenCodeProject>> OpenCodeDatabase::projects() {
    if (!tables_.project) {
        return std::vector<OpenCodeProject>{};
    }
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
    if (!tables_.project) {
        return std::nullopt;
    }
    return guarded(file_, [&]() -> Result<std::optional<OpenCodeProject>> {
        SQLite::Statement query(*db_, fmt::format("{} WHERE id = ?", kProjectColumns));
        query.bind(1, id);
        if (!query.executeStep()) {
            return std::nullopt;
        }
        return project_of(query);
    });
}

Result<std::vector<OpenCodeSession>> OpenCodeDatabase::sessions_where(const std::string& condition,
                                                                      const std::string* bound) {
    return guarded(file_, [&]() -> Result<std::vector<OpenCodeSession>> {
        std::vector<std::string> selects;
        if (tables_.session) {
            selects.push_back(kSessionColumns + condition);
        }
        if (tables_.session_v2) {
            selects.push_back(kSessionV2Columns + condition);
        }
        if (selects.empty()) {
            return std::vector<OpenCodeSession>{};
        }
        SQLite::Statement query(*db_, fmt::format("{}", fmt::join(selects, " UNION ALL ")));
        if (bound != nullptr) {
            query.bind(1, *bound);
        }
        return sessions_from(query);
    });
}

Result<std::vector<OpenCodeSession>> OpenCodeDatabase::sessions_of(const std::string& project_id) {
    // The copy that wins may name another project than the one it loses to.
    auto sessions = TRY(all_sessions());
    std::erase_if(sessions, [&](const OpenCodeSession& session) { return session.project_id != project_id; });
    return sessions;
}

Result<std::vector<OpenCodeSession>> OpenCodeDatabase::all_sessions() { return sessions_where("", nullptr); }

Result<std::optional<OpenCodeSession>> OpenCodeDatabase::session(const std::string& id) {
    auto sessions = TRY(sessions_where(" WHERE id = ?1", &id));
    if (sessions.empty()) {
        return std::nullopt;
    }
    return std::move(sessions.front());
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

Result<StreamedRows> OpenCodeDatabase::stream_messages(const std::string& session_id, const TakeMessage& take) {
    return guarded(file_, [&]() -> Result<StreamedRows> {
        SQLite::Transaction snapshot(*db_);
        StreamedRows found;
        // First the ids alone, to see that every part comes after its message's predecessors'
        // parts: only then can a message be finished when the next one's rows start. Each id
        // comes with its rowid, by which its row is read after: sorting whole rows by id held a
        // long session's records in each worker's sorter and spilled them to temporary files.
        // The message ids end to end, and their places by id: a long session has tens of
        // thousands, and a string and hash node each cost several times their bytes.
        std::string ids;
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // of each id in `ids`, in id order
        std::vector<std::int64_t> message_rowids;                 // in id order
        {
            SQLite::Statement query(*db_, "SELECT id, rowid FROM message WHERE session_id = ? ORDER BY id");
            query.bind(1, session_id);
            while (query.executeStep()) {
                const SQLite::Column id = query.getColumn(0);
                const auto* text = static_cast<const char*>(id.getBlob());
                const auto size = static_cast<std::size_t>(id.getBytes());
                spans.emplace_back(ids.size(), size);
                ids.append(text == nullptr ? "" : text, size);
                message_rowids.push_back(query.getColumn(1).getInt64());
            }
        }
        const auto id_at = [&](std::size_t rank) {
            return std::string_view(ids).substr(spans[rank].first, spans[rank].second);
        };
        std::vector<std::uint32_t> by_id(spans.size());  // ranks in byte order of their ids
        for (std::size_t i = 0; i < by_id.size(); ++i) {
            by_id[i] = static_cast<std::uint32_t>(i);
        }
        std::sort(by_id.begin(), by_id.end(), [&](std::uint32_t a, std::uint32_t b) { return id_at(a) < id_at(b); });
        for (std::size_t i = 1; i < by_id.size(); ++i) {
            if (id_at(by_id[i - 1]) == id_at(by_id[i])) {
                return found;  // an id met twice gets the same parts each time: read them all
            }
        }
        const auto rank_of = [&](std::string_view owner) -> std::optional<std::size_t> {
            const auto at = std::lower_bound(by_id.begin(), by_id.end(), owner,
                                             [&](std::uint32_t rank, std::string_view id) { return id_at(rank) < id; });
            return at != by_id.end() && id_at(*at) == owner ? std::optional<std::size_t>(*at) : std::nullopt;
        };
        std::vector<std::int64_t> part_rowids;  // every part's, in id order
        {
            SQLite::Statement query(*db_, "SELECT message_id, rowid FROM part WHERE session_id = ? ORDER BY id");
            query.bind(1, session_id);
            std::size_t highest = 0;
            while (query.executeStep()) {
                part_rowids.push_back(query.getColumn(1).getInt64());
                const SQLite::Column owner = query.getColumn(0);
                const auto* text = static_cast<const char*>(owner.getBlob());
                const auto size = static_cast<std::size_t>(owner.getBytes());
                const auto rank = rank_of(text == nullptr ? std::string_view() : std::string_view(text, size));
                if (!rank) {
                    continue;
                }
                if (*rank < highest) {
                    return found;
                }
                highest = *rank;
            }
        }
        found.in_order = true;
        SQLite::Statement messages(*db_, "SELECT id, session_id, time_created, data, rowid, time_updated FROM message "
                                         "WHERE rowid = ?");
        SQLite::Statement parts(*db_, "SELECT id, message_id, time_created, data, rowid, time_updated FROM part "
                                      "WHERE rowid = ?");
        // The row of `rowid`; none if it is gone (a store without a snapshot, written meanwhile).
        const auto row_at = [](SQLite::Statement& query, std::int64_t rowid) -> std::optional<RecordRow> {
            query.reset();
            query.bind(1, rowid);
            if (!query.executeStep()) {
                return std::nullopt;
            }
            return RecordRow{query.getColumn(0).getString(), query.getColumn(1).getString(),
                             optional_integer(query.getColumn(2)), query.getColumn(3).getString(),
                             query.getColumn(4).getInt64(), query.getColumn(5).getInt64()};
        };
        std::size_t next_part_at = 0;
        std::optional<RecordRow> next_part;
        // The next part of a message, passing over (and counting) those of none.
        const auto step_part = [&] {
            next_part.reset();
            while (next_part_at < part_rowids.size()) {
                auto row = row_at(parts, part_rowids[next_part_at++]);
                if (!row) {
                    continue;
                }
                ++found.parts;
                found.signature += row_signature(true, *row);
                found.last_part_id = row->id;
                if (rank_of(row->owner)) {
                    next_part = std::move(row);
                    return;
                }
                found.orphans = true;
            }
        };
        step_part();
        for (const std::int64_t rowid : message_rowids) {
            auto message = row_at(messages, rowid);
            if (!message) {
                continue;
            }
            ++found.messages;
            found.signature += row_signature(false, *message);
            found.last_message_id = message->id;
            std::vector<RecordRow> of_message;
            while (next_part && next_part->owner == message->id) {
                of_message.push_back(std::move(*next_part));
                step_part();
            }
            TRY(take(std::move(*message), std::move(of_message)));
        }
        return found;
    });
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
        std::vector<std::string> selects;
        for (const RowTable table : kRowTables) {
            if (tables_.rows[index_of(table)] && tables_.rowid[index_of(table)]) {
                selects.push_back(fmt::format("SELECT {0}, rowid, session_id FROM {1} WHERE rowid > ?{2}",
                                              index_of(table), table_name(table), index_of(table) + 1));
            }
        }
        NewRows found{{}, mark};
        if (selects.empty()) {
            return found;
        }
        SQLite::Statement query(*db_, fmt::format("{}", fmt::join(selects, " UNION ALL ")));
        for (const RowTable table : kRowTables) {
            if (tables_.rows[index_of(table)] && tables_.rowid[index_of(table)]) {
                query.bind(static_cast<int>(index_of(table)) + 1, static_cast<std::int64_t>(mark.of(table)));
            }
        }
        while (query.executeStep()) {
            std::int64_t& high = found.high_water.of(static_cast<RowTable>(query.getColumn(0).getInt()));
            high = std::max(high, static_cast<std::int64_t>(query.getColumn(1).getInt64()));
            found.rows.push_back({query.getColumn(2).getString()});
        }
        return found;
    });
}

namespace {

// Adds the signatures of one table's rows in `range` to `state`; `read` bounds the partial sums
// (of the older tables, whose rows a conversion continues from).
void add_rows(SQLite::Database& db, RowTable table, bool has_rowid, const RowidRange& range,
              const std::map<std::string, ReadUpTo>& read, StoreState& state) {
    const bool is_part = table == RowTable::Part;
    const bool continued = table == RowTable::Message || table == RowTable::Part;
    std::string sql = fmt::format("SELECT session_id, {}, {}, time_updated FROM {}", has_rowid ? "rowid" : "0",
                                  row_id_column(table), table_name(table));
    if (!has_rowid && range.after) {
        return;  // every row is in the first range
    }
    if (has_rowid && range.after) {
        sql += " WHERE rowid > ?1";
    }
    if (has_rowid && range.through) {
        sql += range.after ? " AND rowid <= ?2" : " WHERE rowid <= ?2";
    }
    // Read through SQLite's own calls: a column object per value costs more than the value here.
    sqlite3* const handle = db.getHandle();
    sqlite3_stmt* raw = nullptr;
    if (const int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK) {
        throw SQLite::Exception(handle, rc);
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> query(raw, &sqlite3_finalize);
    if (has_rowid && range.after) {
        sqlite3_bind_int64(raw, 1, *range.after);
    }
    if (has_rowid && range.through) {
        sqlite3_bind_int64(raw, 2, *range.through);
    }
    std::int64_t& high = state.high_water.of(table);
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
            const auto bounds = continued ? read.find(at->first) : read.end();
            up_to = bounds == read.end() ? nullptr : is_part ? &bounds->second.part : &bounds->second.message;
        }
        const std::int64_t rowid = sqlite3_column_int64(raw, 1);
        const std::string_view id = text(2);
        const std::uint64_t hash = row_signature(table, rowid, id, sqlite3_column_int64(raw, 3));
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
    into.high_water.raise_to(piece.high_water);
}

Result<StoreState> OpenCodeDatabase::state(const std::map<std::string, ReadUpTo>& read) {
    return guarded(file_, [&]() -> Result<StoreState> {
        SQLite::Transaction snapshot(*db_);
        StoreState state;
        for (const RowTable table : kRowTables) {
            if (tables_.rows[index_of(table)]) {
                add_rows(*db_, table, tables_.rowid[index_of(table)], {}, read, state);
            }
        }
        return state;
    });
}

Result<StoreState> OpenCodeDatabase::state_of(const std::array<RowidRange, 4>& ranges) {
    return guarded(file_, [&]() -> Result<StoreState> {
        SQLite::Transaction snapshot(*db_);
        StoreState state;
        for (const RowTable table : kRowTables) {
            if (tables_.rows[index_of(table)]) {
                add_rows(*db_, table, tables_.rowid[index_of(table)], ranges[index_of(table)], {}, state);
            }
        }
        return state;
    });
}

Result<HighWater> OpenCodeDatabase::high_water() {
    return guarded(file_, [&]() -> Result<HighWater> {
        SQLite::Transaction snapshot(*db_);
        HighWater mark;
        for (const RowTable table : kRowTables) {
            if (tables_.rows[index_of(table)] && tables_.rowid[index_of(table)]) {
                SQLite::Statement query(*db_, fmt::format("SELECT coalesce(max(rowid), 0) FROM {}", table_name(table)));
                query.executeStep();
                mark.of(table) = query.getColumn(0).getInt64();
            }
        }
        return mark;
    });
}

namespace {

constexpr const char* kV2Messages =
    "SELECT id, type, seq, time_created, data FROM session_message WHERE session_id = ? ORDER BY seq, id";
constexpr const char* kV2PartsOfMessage =
    "SELECT data FROM session_part WHERE message_id = ? AND session_id = ? ORDER BY ordinal";

}  // namespace

Result<void> OpenCodeDatabase::v2_stream(const std::string& session_id, const TakeV2Message& take) {
    if (!tables_.rows[index_of(RowTable::V2Message)]) {
        return {};
    }
    return guarded(file_, [&]() -> Result<void> {
        SQLite::Transaction snapshot(*db_);
        // Each message's parts are looked up by its id as it comes, so a session whose content is
        // in part rows never has them all held at once; none are looked for in a session without
        // any (OpenCode 2 writes its content inline).
        std::optional<SQLite::Statement> parts;
        if (tables_.rows[index_of(RowTable::V2Part)]) {
            SQLite::Statement any(*db_, "SELECT 1 FROM session_part WHERE session_id = ? LIMIT 1");
            any.bind(1, session_id);
            if (any.executeStep()) {
                parts.emplace(*db_, kV2PartsOfMessage);
            }
        }
        SQLite::Statement query(*db_, kV2Messages);
        query.bind(1, session_id);
        while (query.executeStep()) {
            V2Row message{query.getColumn(0).getString(), optional_text(query.getColumn(1)).value_or(""),
                          query.getColumn(2).getInt64(), optional_integer(query.getColumn(3)),
                          with_room(query.getColumn(4))};
            std::vector<std::string> of_message;
            if (parts) {
                parts->reset();
                parts->bind(1, message.id);
                parts->bind(2, session_id);
                while (parts->executeStep()) {
                    of_message.push_back(with_room(parts->getColumn(0)));
                }
            }
            TRY(take(std::move(message), std::move(of_message)));
        }
        return {};
    });
}

}  // namespace tessaroke::providers::opencode::parser
