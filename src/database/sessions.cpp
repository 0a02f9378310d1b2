/*
 * Writes, looks up and renames the rows of agent_sessions. Inserting and updating take the
 * connection guard themselves, while the lookups, the signature change and the move run inside
 * `with_connection_mut`. An update reads the stored row first and merges it with the new facts
 * field by field, because some fields keep their first value and others follow the latest one.
 * Updates and moves are transactions, and their events go out only after the commit, so a listener
 * that reads the row finds the new state. Where a write must hit a row, the count of changed rows
 * decides between success and failure.
 */
#include "database/sessions.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/time.h"
#include "common/uuid.h"

namespace tessaroke::database {
namespace {

// Keeps an absent time absent, so that it is stored as NULL rather than as the epoch.
std::optional<std::int64_t> millis(std::optional<DateTime> time) {
    if (!time) {
        return std::nullopt;
    }
    return detail::to_millis(*time);
}

// The argument order sets the priority: the stored value goes first for fields that keep their
// original, the update's value first for fields that follow the newest.
template <typename T>
std::optional<T> first_of(const std::optional<T>& a, const std::optional<T>& b) {
    return a ? a : b;
}

// The part of a row that `update_session` needs from before its write, to merge values and to tell
// whether the session had already ended.
struct StoredSession {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::optional<std::string> cwd;
    std::optional<std::string> git_branch;
    std::optional<std::string> first_commit_hash;
    std::optional<std::string> latest_commit_hash;
};

// A missing row gives an empty record, not an error. `update_session` finds out about the missing
// row later, from the count of its UPDATE.
Result<StoredSession> read_stored(Connection& connection, std::string_view session_id) {
    auto statement = TRY(connection.prepare(
        "SELECT session_start_time, session_end_time, cwd, git_branch, first_commit_hash, latest_commit_hash "
        "FROM agent_sessions WHERE session_id = ?"));
    TRY(statement.bind_all({std::string(session_id)}));
    if (!TRY(statement.step())) {
        return StoredSession{};
    }
    StoredSession out;
    out.start = TRY(statement.optional_integer(0));
    out.end = TRY(statement.optional_integer(1));
    out.cwd = TRY(statement.optional_text(2));
    out.git_branch = TRY(statement.optional_text(3));
    out.first_commit_hash = TRY(statement.optional_text(4));
    out.latest_commit_hash = TRY(statement.optional_text(5));
    return out;
}

}  // namespace

Result<std::string> insert_session(const NewSession& session) {
    auto guard = TRY(detail::connected());
    Connection& connection = *guard.connection();
    // This is the row's own id, which the function returns; it is separate from the session id
    // that the other functions here search by.
    const std::string id = common::new_uuid_v4();
    const std::int64_t now = common::now_millis();
    // The values are bound by position: 18 of them come before the literals 'pending' and 0, and
    // `now` then fills both created_at and uploaded_at. The duration is stored as the caller gave
    // it, whereas `update_session` works it out from the start and end.
    TRY(connection.execute(
        "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
        "file_hash, session_start_time, session_end_time, duration_ms, cwd, git_branch, first_commit_hash, "
        "latest_commit_hash, source_signature, source_project, project_id, processing_status, synced_to_server, "
        "created_at, uploaded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 0, ?, ?)",
        {id, std::string(session.provider), std::string(session.project_name), std::string(session.session_id),
         std::string(session.file_name), std::string(session.file_path), session.file_size,
         sql_value(session.file_hash), sql_value(millis(session.session_start_time)),
         sql_value(millis(session.session_end_time)), sql_value(session.duration_ms), sql_value(session.cwd),
         sql_value(session.git_branch), sql_value(session.first_commit_hash), sql_value(session.latest_commit_hash),
         sql_value(session.source_signature), sql_value(session.source_project),
         session.project_id ? SqlValue(std::string(*session.project_id)) : SqlValue(), now, now}));
    detail::log("INFO", fmt::format("✓ Inserted session {} into local database", session.session_id));

    // The completion event depends on the first emit having returned true, and it follows
    // "session-updated", so listeners get the two in that order.
    const bool emitted = detail::emit("session-updated", session.session_id);
    if (emitted && session.session_end_time) {
        detail::emit("session-completed", session.session_id);
        detail::log("INFO", fmt::format("✓ Session {} completed on insert, emitted event for metrics processing",
                                        session.session_id));
    }
    return id;
}

// Merges the update into the stored row within one transaction, then announces it. The read has to
// come before the UPDATE, since afterwards the old end time, which decides on the completion
// event, would be overwritten.
Result<void> update_session(const SessionUpdate& update) {
    auto guard = TRY(detail::connected());
    Connection& connection = *guard.connection();
    auto transaction = TRY(Transaction::begin(connection));
    const std::int64_t now = common::now_millis();

    // An unreadable stored row is not an error: the update goes on with the new values only.
    const StoredSession stored = read_stored(connection, update.session_id).value_or(StoredSession{});

    // A stored start wins over the one in the update, but the end comes from the update alone: an
    // update without an end clears the recorded one.
    const auto start = first_of(stored.start, millis(update.session_start_time));
    const auto end = millis(update.session_end_time);
    std::optional<std::int64_t> duration;
    // The duration needs both ends and is never negative. With a start of 5000, an end of 9000
    // gives 4000, while an end of 4000 gives 0 instead of -1000. If either is absent, the duration
    // is stored as NULL.
    if (start && end) {
        duration = std::max<std::int64_t>(*end - *start, 0);
    }
    // Branch and latest commit fall back to the stored value when the update has none, while hash
    // and source fields are overwritten even with NULL. The first commit is the stored one, else
    // the update's first, else its latest: a row without commits, updated with only a latest
    // commit "b2", gets "b2" in both columns. The provider is bound twice at the end, so that an
    // empty one switches the provider condition off. Both status columns return to 'pending' along
    // with the upload mark.
    const auto changed = TRY(connection.execute(
        "UPDATE agent_sessions SET file_name = ?, file_path = ?, file_size = ?, file_hash = ?, "
        "session_start_time = ?, session_end_time = ?, duration_ms = ?, cwd = ?, git_branch = ?, "
        "first_commit_hash = ?, latest_commit_hash = ?, source_signature = ?, source_project = ?, uploaded_at = ?, "
        "synced_to_server = 0, "
        "core_metrics_status = 'pending', processing_status = 'pending' WHERE session_id = ? AND (? = '' OR provider = ?)",
        {std::string(update.file_name), std::string(update.file_path), update.file_size, sql_value(update.file_hash),
         sql_value(start), sql_value(end), sql_value(duration), sql_value(first_of(stored.cwd, update.cwd)),
         sql_value(first_of(update.git_branch, stored.git_branch)),
         sql_value(first_of(stored.first_commit_hash, first_of(update.first_commit_hash, update.latest_commit_hash))),
         sql_value(first_of(update.latest_commit_hash, stored.latest_commit_hash)), sql_value(update.source_signature),
         sql_value(update.source_project), now,
         std::string(update.session_id), std::string(update.provider), std::string(update.provider)}));
    // Zero rows means that the id is unknown or that its row belongs to another provider. Only an
    // update that names a provider can meet the second case, so only then is the row looked up by
    // id alone to tell the two apart.
    if (changed == 0) {
        // The id held by a row of another provider: the update was not meant for it.
        if (!update.provider.empty()) {
            if (const auto other = TRY(get_session_place(update.session_id))) {
                return fail(fmt::format("Session {} is already recorded for {} ({}); {} is not recorded under the same id",
                                        update.session_id, other->provider, other->file_path, update.file_path));
            }
        }
        // Nothing was there to update: say so rather than announce a change.
        return fail(std::string(kNoRowsText));
    }
    TRY(transaction.commit());
    detail::log("DEBUG", fmt::format("↻ Updated session {} (size: {} bytes, needs re-sync)", update.session_id,
                                     update.file_size));

    const bool emitted = detail::emit("session-updated", update.session_id);
    // Compares with the row as it was before the update: a session that already had an end time
    // gets only "session-updated" when that end moves.
    if (emitted && !stored.end && end) {
        detail::emit("session-completed", update.session_id);
        detail::log("INFO",
                    fmt::format("✓ Session {} completed, emitted event for metrics processing", update.session_id));
    }
    return {};
}

// Works on the connection it is given and takes no guard, so it can be called from code that
// already holds one. Unlike `read_stored`, it treats a missing row as an error.
Result<SessionGitFields> read_session_git_fields(Connection& connection, std::string_view session_id) {
    auto statement = TRY(connection.prepare(
        "SELECT git_branch, first_commit_hash, latest_commit_hash FROM agent_sessions WHERE session_id = ?"));
    TRY(statement.bind_all({std::string(session_id)}));
    if (!TRY(statement.step())) {
        return fail(std::string(kNoRowsText));
    }
    SessionGitFields out;
    out.git_branch = TRY(statement.optional_text(0));
    out.first_commit_hash = TRY(statement.optional_text(1));
    out.latest_commit_hash = TRY(statement.optional_text(2));
    return out;
}

Result<SessionGitFields> get_session_git_fields(std::string_view session_id) {
    return with_connection_mut(
        [&](Connection& connection) { return read_session_git_fields(connection, session_id); });
}

// Searches by session id whatever the provider, which lets `update_session` name the provider that
// holds an id.
Result<std::optional<SessionPlace>> get_session_place(std::string_view session_id) {
    return with_connection_mut([&](Connection& connection) -> Result<std::optional<SessionPlace>> {
        auto statement =
            TRY(connection.prepare("SELECT provider, file_path, cwd FROM agent_sessions WHERE session_id = ?"));
        TRY(statement.bind_all({std::string(session_id)}));
        if (!TRY(statement.step())) {
            return std::nullopt;
        }
        SessionPlace place;
        place.provider = TRY(statement.text(0));
        place.file_path = TRY(statement.text(1));
        place.cwd = TRY(statement.optional_text(2));
        return place;
    });
}

// Both source columns must be non-NULL for a row to qualify, which is why they can be read as
// plain text below. A single unreadable row fails the whole call, so the caller never gets a list
// with silent gaps.
Result<std::vector<RecordedSource>> get_recorded_sources(std::string_view provider) {
    return with_connection_mut([&](Connection& connection) -> Result<std::vector<RecordedSource>> {
        auto statement = TRY(connection.prepare(
            "SELECT session_id, source_signature, source_project, file_name, file_path, file_size, "
            "session_start_time, session_end_time, duration_ms, cwd, git_branch FROM agent_sessions "
            "WHERE provider = ? AND source_signature IS NOT NULL AND source_project IS NOT NULL"));
        TRY(statement.bind_all({std::string(provider)}));
        std::vector<RecordedSource> rows;
        while (TRY(statement.step())) {
            // The indexes follow the select list above, which starts with the session id,
            // signature and project; a change to either has to be made in both.
            RecordedSource row;
            row.session_id = TRY(statement.text(0));
            row.signature = TRY(statement.text(1));
            row.project = TRY(statement.text(2));
            row.file_name = TRY(statement.text(3));
            row.file_path = TRY(statement.text(4));
            row.file_size = TRY(statement.integer(5));
            row.start_millis = TRY(statement.optional_integer(6));
            row.end_millis = TRY(statement.optional_integer(7));
            row.duration_ms = TRY(statement.optional_integer(8));
            row.cwd = TRY(statement.optional_text(9));
            row.git_branch = TRY(statement.optional_text(10));
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

Result<void> set_source_signature(std::string_view provider, std::string_view session_id, std::string_view signature) {
    return with_connection_mut([&](Connection& connection) -> Result<void> {
        const auto changed =
            TRY(connection.execute("UPDATE agent_sessions SET source_signature = ? WHERE session_id = ? AND provider = ?",
                                   {std::string(signature), std::string(session_id), std::string(provider)}));
        // SQLite counts a matched row as changed even when the new value equals the old, so
        // writing the same signature again succeeds and zero really means that no row matched.
        if (changed == 0) {
            return fail(std::string(kNoRowsText));
        }
        return {};
    });
}

Result<std::vector<std::string>> get_session_ids(std::string_view provider) {
    return with_connection_mut([&](Connection& connection) -> Result<std::vector<std::string>> {
        auto statement = TRY(connection.prepare("SELECT session_id FROM agent_sessions WHERE provider = ?"));
        TRY(statement.bind_all({std::string(provider)}));
        std::vector<std::string> ids;
        while (TRY(statement.step())) {
            ids.push_back(TRY(statement.text(0)));
        }
        return ids;
    });
}

// Renames the session row first and then the rows that refer to it, all in one transaction.
// Between those steps the references point to an id that no longer exists, which is why the
// foreign key check is put off until the commit.
Result<bool> move_session(const SessionMove& move) {
    return with_connection_mut([&](Connection& connection) -> Result<bool> {
        auto transaction = TRY(Transaction::begin(connection, Transaction::Mode::immediate));
        // The assessments refer to the row by its session id: checked once the ids all moved.
        TRY(connection.execute("PRAGMA defer_foreign_keys = ON"));
        // The NOT EXISTS condition makes the test for a free id part of the write itself. It looks
        // at rows of every provider, because the id is taken whoever holds it.
        const auto moved = TRY(connection.execute(
            "UPDATE agent_sessions SET session_id = ?, file_name = ?, file_path = ? "
            "WHERE session_id = ? AND provider = ? AND NOT EXISTS (SELECT 1 FROM agent_sessions WHERE session_id = ?)",
            {std::string(move.to), std::string(move.file_name), std::string(move.file_path), std::string(move.from),
             std::string(move.provider), std::string(move.to)}));
        // Tells the two reasons for zero rows apart. A taken `to` is reported first, even when
        // `from` has no row either; false is left for the case where `to` is free and the provider
        // has no row of `from`.
        if (moved == 0) {
            auto taken = TRY(connection.prepare("SELECT 1 FROM agent_sessions WHERE session_id = ?"));
            TRY(taken.bind_all({std::string(move.to)}));
            if (TRY(taken.step())) {
                return fail(fmt::format("Session {} cannot become {}: a session of that id is recorded already",
                                        move.from, move.to));
            }
            return false;
        }
        // A table name cannot be a bound parameter, so it is formatted in from this fixed list,
        // while the ids are bound. The counts are not checked, since a session may have no metrics
        // or assessments. A further table that stores the session id would have to be added here.
        for (const char* table : {"session_metrics", "session_assessments"}) {
            TRY(connection.execute(fmt::format("UPDATE {} SET session_id = ? WHERE session_id = ?", table),
                                   {std::string(move.to), std::string(move.from)}));
        }
        TRY(transaction.commit());
        detail::log("INFO", fmt::format("↻ Session {} is now recorded as {}", move.from, move.to));
        // Only the new id is announced; no event is sent for the old one.
        detail::emit("session-updated", move.to);
        return true;
    });
}

}  // namespace tessaroke::database
